// @all to many live perches, some of them frozen (SIGSTOP): every perch
// gets the message once, the frozen ones in their spools (queued), and the
// send takes about one delivery deadline, not one for each frozen perch in
// turn. It prints how long the send took; ZIB_BROADCAST_PERCHES and
// ZIB_BROADCAST_FROZEN size it (default 48 and 12).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/perch_processes_posix.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

int sized(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

// The perches a test brought up live; each one is woken and killed when
// the object goes.
class LivePerches {
  public:
    ~LivePerches() {
        for (const std::uint32_t pid : pids_) {
            ::kill(static_cast<pid_t>(pid), SIGCONT);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            (void)test::ends_within(pid, std::chrono::seconds(10));
            (void)test::reap_if_child(pid);
        }
    }

    // Brings up live-0 ... live-(n-1), eight at a time; their pids in order.
    std::vector<std::uint32_t> up(int n) {
        std::vector<std::uint32_t> pids(static_cast<std::size_t>(n), 0);
        std::atomic<int> next{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < 8; ++t) {
            starters.emplace_back([&] {
                for (int i = next++; i < n; i = next++) {
                    const test::ChildRun run =
                        test::run_zib({"perch", id(i), "--state", "live", "--detach", "--json"});
                    const auto line = test::json_of_text(run.out);
                    if (run.status != 0 || !line.is_object()) continue;
                    pids[static_cast<std::size_t>(i)] = line["pid"].get<std::uint32_t>();
                }
            });
        }
        for (std::thread& t : starters) t.join();
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::uint32_t pid : pids) {
            if (pid != 0) pids_.push_back(pid);
        }
        return pids;
    }

    static std::string id(int i) { return "live-" + std::to_string(i); }

  private:
    std::mutex mutex_;
    std::vector<std::uint32_t> pids_;
};

TEST(BroadcastStress, FrozenPerchesCostOneDeadlineNotOneEach) {
    const int perches = sized("ZIB_BROADCAST_PERCHES", 48);
    const int frozen = std::min(sized("ZIB_BROADCAST_FROZEN", 12), perches);
    test::TempHome home;
    const test::AdoptedPerches adopted;
    test::ScopedEnv no_zib("ZIB", std::nullopt);
    LivePerches live;
    const std::vector<std::uint32_t> pids = live.up(perches);
    for (int i = 0; i < perches; ++i) {
        ASSERT_NE(pids[static_cast<std::size_t>(i)], 0u)
            << LivePerches::id(i) << " did not come up";
    }
    // Every fourth perch, up to the number asked for, stops answering.
    std::vector<bool> is_frozen(static_cast<std::size_t>(perches), false);
    for (int i = 0, n = 0; i < perches && n < frozen; i += std::max(1, perches / frozen), ++n) {
        is_frozen[static_cast<std::size_t>(i)] = true;
        ::kill(static_cast<pid_t>(pids[static_cast<std::size_t>(i)]), SIGSTOP);
    }

    const auto started = std::chrono::steady_clock::now();
    const test::ChildRun run = test::run_zib(
        {"send", "@all", "to", "everyone", "--from", "lead", "--json"}, std::chrono::minutes(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << "send @all to " << perches << " live perches, " << frozen
              << " of them frozen: " << took.count() << " ms\n";

    EXPECT_EQ(run.status, 0) << run.err;
    const auto outcomes = test::json_of_text(run.out);
    ASSERT_TRUE(outcomes.is_array()) << run.out;
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(perches));
    int queued = 0;
    for (const auto& o : outcomes) {
        const std::string target = o.value("target", "");
        const int i = std::stoi(target.substr(target.find('-') + 1));
        // A frozen perch cannot take it: queued, in its spool.
        EXPECT_EQ(o.value("status", ""), is_frozen[static_cast<std::size_t>(i)] ? "queued" : "sent")
            << o.dump();
        queued += o.value("status", "") == "queued";
        const auto rows = test::spool_rows(home.zibery() / target / "spool.db");
        ASSERT_TRUE(rows) << target;
        EXPECT_EQ(rows->size(), 1u) << target;
    }
    EXPECT_EQ(queued, frozen);
}

}  // namespace
}  // namespace zib
