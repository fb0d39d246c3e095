// Following the log: how long from a message being stored to its line being
// written by `zib log --follow`'s own loop (follow_log, its line made by
// log_entry_text as the command makes it), run on a thread of its own over
// a home of several perches, one of which holds a long backlog.
//
// - BM_LogFollowLatency: one message at a time, to each perch in turn,
//   stored as spool_enqueue stores it (open the spool, insert and commit,
//   write the marker, close), with the moment of the commit taken. The
//   manual time is the span from the commit to the line written; median_ms
//   is its median. from_start_median_ms is the span from the store's start
//   (its open and the commit's own sync included), and store_median_ms the
//   whole store alone. On Linux, idle_wakeups counts the follower thread's
//   voluntary context switches over a second in which nothing is stored,
//   from half a second after the last store (0 when nothing wakes it while
//   idle; right after a change the follower looks at the spools of messages
//   it showed pending once more, for a hand-out, until their files hold
//   still).
// - BM_ThreadOfChain/N: the thread of a chain of N replies going back and
//   forth between two perches (each reply in the spool of the sender of
//   what it answers, as replies go), read from its last message as
//   `log --thread` reads it: every message found by key and mark, each
//   row read whole once. Its time should grow with N, not with N squared.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "commands/log.h"
#include "home/frame.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "home/spool_sql.h"
#include "support/test_support.h"

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPerches = 8;
constexpr int kBacklog = 2000;

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// The lines the follower wrote, and when the last one was.
struct Lines {
    std::mutex mutex;
    std::condition_variable written;
    std::size_t count = 0;
    Clock::time_point last;
    std::string text;  // the last line
};

#ifdef __linux__
// Voluntary context switches of one thread of this process so far.
std::optional<long> voluntary_switches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}
#endif

void BM_LogFollowLatency(benchmark::State& state) {
    const zib::test::TempHome home;
    std::vector<zib::Perch> perches;
    for (int i = 0; i < kPerches; ++i) {
        perches.push_back(zib::resolve_perch(home.home(), "perch" + std::to_string(i)));
        std::filesystem::create_directories(perches.back().dir);
    }
    for (int i = 0; i < kBacklog; ++i) {
        if (zib::spool_enqueue(perches[0], "sender", "backlog " + std::to_string(i)).is_err()) {
            throw std::runtime_error("cannot store the backlog");
        }
    }
    std::optional<zib::Wakeup> cancel = zib::Wakeup::create();
    if (!cancel) throw std::runtime_error("no wakeup");
    Lines lines;
    long follower_tid = 0;
    std::thread follower([&] {
#ifdef __linux__
        {
            const std::lock_guard lock(lines.mutex);
            follower_tid = static_cast<long>(::syscall(SYS_gettid));
        }
#endif
        const zib::Voice voice = zib::plain_voice();
        (void)zib::follow_log(
            home.home(), {},
            [&](const zib::LogEntry& entry) {
                std::string line = zib::log_entry_text(voice, entry);
                const auto at = Clock::now();
                const std::lock_guard lock(lines.mutex);
                lines.text = std::move(line);
                lines.last = at;
                ++lines.count;
                lines.written.notify_all();
                return true;
            },
            &*cancel);
    });
    const auto wait_for = [&](std::size_t count) {
        std::unique_lock lock(lines.mutex);
        if (!lines.written.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return lines.count >= count; })) {
            throw std::runtime_error("the follower did not write the line");
        }
        return lines.last;
    };
    std::size_t expected = kBacklog;
    wait_for(expected);

    std::vector<double> spans;
    std::vector<double> from_start;
    std::vector<double> stores;
    int next = 0;
    for (auto _ : state) {
        const zib::Perch& target = perches[static_cast<std::size_t>(next++ % kPerches)];
        const std::string text = "message " + std::to_string(next);
        const auto start = Clock::now();
        Clock::time_point committed;
        {
            auto db = zib::open_spool(target.zibery, target.dir);
            if (db.is_err()) {
                state.SkipWithError("cannot open a spool");
                break;
            }
            auto stmt = db.value().prepare(zib::kSpoolInsertSql);
            if (stmt.is_err() ||
                zib::spool_insert(stmt.value(), {"sender", text}, zib::spool_now_ms()).is_err()) {
                state.SkipWithError("cannot store a message");
                break;
            }
            committed = Clock::now();
            (void)zib::write_empty_file_below(target.zibery, target.dir / zib::names::has_messages);
        }
        const auto stored = Clock::now();
        const auto written = wait_for(++expected);
        const double span = std::chrono::duration<double>(written - committed).count();
        spans.push_back(span);
        from_start.push_back(std::chrono::duration<double>(written - start).count());
        stores.push_back(std::chrono::duration<double>(stored - start).count());
        state.SetIterationTime(span);
    }
    state.counters["from_start_median_ms"] = quantile(from_start, 0.5) * 1e3;
    state.counters["store_median_ms"] = quantile(stores, 0.5) * 1e3;
    state.counters["median_ms"] = quantile(spans, 0.5) * 1e3;
    state.counters["p90_ms"] = quantile(spans, 0.9) * 1e3;
#ifdef __linux__
    long tid = 0;
    {
        const std::lock_guard lock(lines.mutex);
        tid = follower_tid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = voluntary_switches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = voluntary_switches(tid);
    if (before && after) state.counters["idle_wakeups"] = static_cast<double>(*after - *before);
#else
    (void)follower_tid;
#endif
    cancel->raise();
    follower.join();
}
BENCHMARK(BM_LogFollowLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_ThreadOfChain(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const zib::test::TempHome home;
    const zib::Perch perches[] = {zib::resolve_perch(home.home(), "alpha"),
                                  zib::resolve_perch(home.home(), "beta")};
    std::vector<zib::IncomingMessage> spools[2];
    std::string last;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t to = i % 2;
        zib::IncomingMessage m(to == 0 ? "beta" : "alpha", "turn " + std::to_string(i),
                               zib::new_message_key().value_or(""));
        m.reply_to = last;
        last = m.key;
        spools[to].push_back(std::move(m));
    }
    for (std::size_t p = 0; p < 2; ++p) {
        auto db = zib::open_spool(perches[p].zibery, perches[p].dir);
        if (db.is_err() || zib::spool_append_all(db.value(), perches[p], spools[p]).is_err()) {
            state.SkipWithError("cannot store the chain");
            return;
        }
        spools[p].clear();
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto thread = zib::log_result(home.home(), {"", last});
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (thread.is_err() || thread.value().messages.empty()) {
            state.SkipWithError("cannot read the thread");
            break;
        }
        benchmark::DoNotOptimize(thread.value().messages.back().text.data());
    }
    state.counters["us_per_message"] =
        seconds / static_cast<double>(state.iterations()) / static_cast<double>(length) * 1e6;
}
BENCHMARK(BM_ThreadOfChain)
    ->Arg(12500)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
