// The perch's loop over its receivers: each batch a receiver hands over is
// stored in one commit before the receiver is told which of its messages
// are stored, a second receiver is served beside the first, a receiver
// that fails ends the perch, and every receiver is closed before the perch
// says it is down.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/watch.h"
#include "home/frame.h"
#include "home/layout.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/registry.h"
#include "home/spool.h"
#include "perch/perch.h"
#include "perch/receiver.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// What a scripted receiver saw, kept by the test after the perch took the
// receiver.
struct ReceiverLog {
    std::mutex mutex;
    std::vector<std::vector<bool>> acknowledged;
    // The spool's last row id when each acknowledgement came.
    std::vector<std::int64_t> last_id_at_ack;
    bool closed = false;
};

// Hands over its batches one by one, then waits as it is told; or, with
// `fail`, fails once its batches are out. Once its last batch is
// acknowledged it raises `done`.
class ScriptedReceiver final : public Receiver {
  public:
    ScriptedReceiver(Perch perch, std::vector<std::vector<ReceivedPayload>> batches,
                     std::shared_ptr<ReceiverLog> log, const Wakeup* done, bool fail = false)
        : perch_(std::move(perch)),
          batches_(std::move(batches)),
          log_(std::move(log)),
          done_(done),
          fail_(fail) {}

    Result<std::vector<ReceivedPayload>, Error> next_batch(
        const std::vector<NativeWaitable>& wake_on,
        std::optional<std::chrono::milliseconds> at_most) override {
        if (next_ < batches_.size()) return batches_[next_++];
        if (fail_) return Error{"the scripted receiver fails", ErrorCode::Io};
        (void)wait_any(wake_on, at_most);
        return std::vector<ReceivedPayload>();
    }

    void acknowledge(const std::vector<bool>& stored) override {
        const auto last = spool_last_id(perch_);
        {
            const std::lock_guard lock(log_->mutex);
            log_->acknowledged.push_back(stored);
            log_->last_id_at_ack.push_back(last.is_ok() ? last.value() : -1);
        }
        if (next_ == batches_.size() && done_ != nullptr) done_->raise();
    }

    void close() override {
        const std::lock_guard lock(log_->mutex);
        log_->closed = true;
    }

  private:
    Perch perch_;
    std::vector<std::vector<ReceivedPayload>> batches_;
    std::size_t next_ = 0;
    std::shared_ptr<ReceiverLog> log_;
    const Wakeup* done_;
    bool fail_;
};

ReceivedPayload payload(std::string text, std::string key = {}) {
    return {std::move(text), std::move(key), std::chrono::steady_clock::now() + FRAME_STORE_WINDOW};
}

class PerchReceivers : public ::testing::Test {
  protected:
    RunningPerch start() {
        PerchOptions options;
        options.home = home_.home();
        options.id = "alpha";
        auto started = start_perch(options);
        if (started.is_err()) throw std::runtime_error(started.error().message);
        return std::move(started).value();
    }

    std::vector<std::string> spool_texts(const Perch& perch) {
        std::vector<std::string> texts;
        TakeRequest request;
        auto taken = spool_take(perch, request, [&](const std::vector<SpoolMessage>& messages) {
            for (const SpoolMessage& m : messages) texts.push_back(m.text);
            return true;
        });
        EXPECT_TRUE(taken.is_ok()) << taken.error().message;
        return texts;
    }

    test::TempHome home_;
};

// A message not stored (not a message at all, or past the moment its
// sender stops waiting) is told as such; the stored ones are in the spool
// when their receiver hears of them, and the perch tells of each.
TEST_F(PerchReceivers, EachBatchIsStoredOnceBeforeItsReceiverIsTold) {
    RunningPerch running = start();
    auto log = std::make_shared<ReceiverLog>();
    std::optional<Wakeup> done = Wakeup::create();
    ASSERT_TRUE(done);
    ReceivedPayload late = payload("too late");
    late.store_by = std::chrono::steady_clock::now() - 1s;
    const std::vector<std::vector<ReceivedPayload>> batches = {
        {payload("one", "00000000000000000000000000000001"), payload(""),
         payload("two", "00000000000000000000000000000002")},
        {late, payload("three", "00000000000000000000000000000003")},
    };
    running.receivers.clear();
    running.receivers.push_back(
        std::make_unique<ScriptedReceiver>(running.perch, batches, log, &*done));
    std::vector<std::string> told;
    running.stored = [&](const IncomingMessage& message) { told.push_back(message.text); };

    EXPECT_EQ(serve_perch(running, &*done), StopReason::Requested);

    const std::vector<std::vector<bool>> expected = {{true, false, true}, {false, true}};
    EXPECT_EQ(log->acknowledged, expected);
    EXPECT_EQ(log->last_id_at_ack, (std::vector<std::int64_t>{2, 3}));
    EXPECT_TRUE(log->closed);
    EXPECT_EQ(told, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(spool_texts(running.perch), (std::vector<std::string>{"one", "two", "three"}));
}

// The loopback listener and a second receiver at once: the second's
// messages reach the spool too, and both are closed when the perch stops.
TEST_F(PerchReceivers, ASecondReceiverIsServedBesideTheFirst) {
    RunningPerch running = start();
    auto log = std::make_shared<ReceiverLog>();
    std::optional<Wakeup> done = Wakeup::create();
    ASSERT_TRUE(done);
    running.receivers.push_back(std::make_unique<ScriptedReceiver>(
        running.perch, std::vector<std::vector<ReceivedPayload>>{{payload("from afar")}}, log,
        &*done));

    EXPECT_EQ(serve_perch(running, &*done), StopReason::Requested);

    EXPECT_EQ(log->acknowledged, (std::vector<std::vector<bool>>{{true}}));
    EXPECT_TRUE(log->closed);
    EXPECT_EQ(spool_texts(running.perch), std::vector<std::string>{"from afar"});
}

// Whichever receiver fails, on the perch's thread or on its own, the perch
// ends with an error, every receiver closed and its registry row and ready
// marker gone.
TEST_F(PerchReceivers, AReceiverThatFailsEndsThePerch) {
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the first receiver" : "a second receiver");
        RunningPerch running = start();
        auto failing = std::make_shared<ReceiverLog>();
        auto other = std::make_shared<ReceiverLog>();
        std::optional<Wakeup> never = Wakeup::create();
        ASSERT_TRUE(never);
        const std::vector<std::vector<ReceivedPayload>> batches = {{payload("before")}};
        running.receivers.clear();
        auto failing_one = std::make_unique<ScriptedReceiver>(running.perch, batches, failing,
                                                              nullptr, /*fail=*/true);
        auto other_one = std::make_unique<ScriptedReceiver>(
            running.perch, std::vector<std::vector<ReceivedPayload>>{}, other, nullptr);
        if (first) {
            running.receivers.push_back(std::move(failing_one));
            running.receivers.push_back(std::move(other_one));
        } else {
            running.receivers.push_back(std::move(other_one));
            running.receivers.push_back(std::move(failing_one));
        }

        EXPECT_EQ(serve_perch(running, &*never), StopReason::Error);

        EXPECT_EQ(failing->acknowledged, (std::vector<std::vector<bool>>{{true}}));
        EXPECT_TRUE(failing->closed);
        EXPECT_TRUE(other->closed);
        EXPECT_FALSE(path_exists(running.perch.dir / names::ready));
        EXPECT_EQ(registry_pid(zibery_dir(home_.home()), "alpha"), std::nullopt);
    }
}

}  // namespace
}  // namespace zib
