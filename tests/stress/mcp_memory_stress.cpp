// The memory of `zib mcp` under calls that wait with large texts: 256 rings,
// each with a text of a message's full size, all waiting for replies that
// never come, then all cancelled. It prints the server's resident memory
// before, at its peak, while the rings wait and once they are cancelled;
// what a server keeps once its calls are gone must be a small part of its
// peak (a server that kept the texts of ended calls would keep nearly all
// of it). Linux: the figures come from /proc.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_strict.h"
#include "home/limits.h"
#include "home/spool.h"
#include "stress/stress_support.h"
#include "support/perch_processes_posix.h"
#include "support/pipe_child.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 60s;
constexpr int kRings = 256;
// The rings go to several perches, so that no spool holds more than its cap.
constexpr int kTargets = 16;

// The server's resident memory in KiB: now (VmRSS) or its peak (VmHWM).
long long memory_kib(std::uint32_t pid, const std::string& field) {
    const auto kib = test::proc_status_kib(pid, {field + ":"});
    return kib.empty() ? -1 : kib.begin()->second;
}

std::string mib(long long kib) {
    return std::to_string((kib + 512) / 1024) + " MiB";
}

TEST(McpMemoryStress, WaitingRingsOfLargeTextsGiveTheirMemoryBackWhenCancelled) {
#ifndef __linux__
    GTEST_SKIP() << "reads the server's memory from /proc";
#endif
    test::TempHome home;
    test::AdoptedPerches adopted;
    test::PerchProcesses perches;
    std::vector<std::string> targets;
    for (int i = 0; i < kTargets; ++i) {
        targets.push_back("target-" + std::to_string(i));
        std::string why;
        ASSERT_TRUE(perches.up(targets.back(), &why)) << why;
    }
    test::PipeChild server = test::PipeChild::start(test::zib_program(), {"mcp", "--id", "self"},
                                                    {{"ZIB", std::nullopt}});
    const auto call = [&](const std::string& line) {
        EXPECT_TRUE(server.write(line + "\n", kWait));
        const auto answer = server.read_line(kWait);
        return answer ? parse_json(*answer)
                      : Result<JsonValue, Error>(Error{"no answer", ErrorCode::TimedOut});
    };
    ASSERT_TRUE(call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                     R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                     R"("clientInfo":{"name":"stress","version":"1"}}})"));
    const long long before = memory_kib(server.pid(), "VmRSS");

    const std::string text(kMaxMessageBytes, 'x');
    for (int i = 0; i < kRings; ++i) {
        ASSERT_TRUE(server.write(
            R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) +
                R"(,"method":"tools/call","params":{"name":"ring","arguments":{"to":")" +
                targets[static_cast<std::size_t>(i % kTargets)] + R"(","text":")" + text +
                R"(","timeout_seconds":600}}})" + "\n",
            kWait));
    }
    // Every ring's message is out: each waits for its reply.
    const auto delivered = [&] {
        std::int64_t all = 0;
        for (const std::string& id : targets) {
            const auto count = spool_pending_count(home.home(), id);
            if (count.is_ok()) all += count.value();
        }
        return all;
    };
    const auto until = Clock::now() + kWait;
    while (delivered() < kRings && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(delivered(), kRings) << server.err_text();
    // A quick call is served while they wait.
    const auto who = call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                          R"({"name":"whoami","arguments":{}}})");
    ASSERT_TRUE(who);
    EXPECT_EQ(who.value()["id"], 1) << who.value().dump();
    const long long waiting = memory_kib(server.pid(), "VmRSS");

    for (int i = 0; i < kRings; ++i) {
        ASSERT_TRUE(server.write(
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
            std::to_string(1000 + i) + "}}\n"));
    }
    const auto pong = call(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong.value()["id"], 2) << pong.value().dump();
    // The cancelled calls end on the server's own loop, just after the
    // ping: what it holds settles within moments.
    long long after = memory_kib(server.pid(), "VmRSS");
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(20ms);
        const long long now = memory_kib(server.pid(), "VmRSS");
        if (now == after) break;
        after = now;
    }
    const long long peak = memory_kib(server.pid(), "VmHWM");
    std::cout << "zib mcp with " << kRings << " waiting rings of " << kMaxMessageBytes
              << "-byte texts: " << mib(before) << " before, peak " << mib(peak) << ", "
              << mib(waiting) << " while they wait, " << mib(after) << " once cancelled\n";

    // A sanitizer's allocator keeps what is freed aside for a while (to
    // catch its use after the free): its figures are printed, not judged.
    if (!test::kSanitizedBuild) {
        EXPECT_LT(after * 2, peak) << "the server kept what its ended calls held";
    }
    server.close_stdin();
    EXPECT_EQ(server.wait_exit(kWait), std::optional<int>(0)) << server.err_text();
}

}  // namespace
}  // namespace zib
