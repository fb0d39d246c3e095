// Reading a perch's mail in-process: a wait that another thread cancels.

#include "commands/inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "home/spool.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// A waiting inbox ends with the cancellation error, hands nothing out, and
// leaves mail that arrives afterwards pending for the next reader.
TEST(InboxCancel, ACancelledWaitTakesNothing) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    std::filesystem::create_directories(alpha.dir);
    std::optional<Wakeup> cancel = Wakeup::create();
    ASSERT_TRUE(cancel);

    InboxRequest request;
    request.id = "alpha";
    request.wait = 60s;
    request.cancel = &*cancel;
    int printed = 0;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel->raise();
    });
    auto result = inbox_result(home.home(), request, [&](const InboxOutcome&) {
        ++printed;
        return true;
    });
    canceller.join();
    ASSERT_TRUE(result.is_err());
    EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
    EXPECT_EQ(printed, 0);

    auto sent = spool_enqueue(alpha, "beta", "after the cancel");
    ASSERT_TRUE(sent.is_ok()) << sent.error().message;
    auto count = spool_pending_count(alpha);
    ASSERT_TRUE(count.is_ok());
    EXPECT_EQ(count.value(), 1);

    // With a message pending, a raised cancel does not keep it from a
    // reader that needs no wait.
    auto taken = inbox_result(home.home(), request, [&](const InboxOutcome& outcome) {
        EXPECT_EQ(outcome.messages.size(), 1u);
        ++printed;
        return true;
    });
    ASSERT_TRUE(taken.is_ok()) << taken.error().message;
    EXPECT_EQ(printed, 1);
}

}  // namespace
}  // namespace zib
