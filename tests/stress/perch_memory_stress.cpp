// A running perch's memory under hostile and greedy peers, end to end with
// a real perch process in a temporary home: at the same time, connections
// that each hold most of a maximal frame (from strangers that never prove
// themselves, and from senders that do, as the owner's own processes could),
// a flood of strangers, and a flood of ordinary sends. The perch's peak
// resident memory (VmHWM) is printed beside what it held before; the
// ordinary sends must all arrive once, nothing else may be stored, and the
// perch must stay up and keep taking messages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/frame_server.h"
#include "base/net.h"
#include "commands/outcomes.h"
#include "commands/send.h"
#include "home/frame.h"
#include "home/limits.h"
#include "home/registry.h"
#include "stress/stress_support.h"
#include "support/frame_server_harness.h"
#include "support/perch_processes_posix.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// The perch's memory in KiB: VmHWM (its peak resident memory), VmRSS and
// RssAnon.
std::map<std::string, long> memory_of(std::uint32_t pid) {
    return test::proc_status_kib(pid, {"VmHWM:", "VmRSS:", "RssAnon:"});
}

// What each kind of peer managed, counted across its threads.
struct Tally {
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};  // could not connect, or was closed on the way
};

constexpr int kHoarders = 80;         // of each kind
constexpr int kStrangerFlood = 2000;  // connections, over kThreads threads
constexpr int kSendsPerThread = 100;  // ordinary sends, over kThreads threads
constexpr int kThreads = 8;
constexpr std::uint32_t kHugeFrame = 16u << 20;

TEST(PerchMemoryStress, HoardersAndFloodsKeepThePerchWithinItsCaps) {
    test::TempHome home;
    test::ScopedEnv no_sender("ZIB", std::nullopt);
    test::PerchProcesses perches;
    std::string why;
    const auto perch = perches.up("hoard", &why);
    ASSERT_TRUE(perch) << why;
    const auto address = parse_socket_address(perch->address);
    ASSERT_TRUE(address) << perch->address;
    const auto listener = registry_listener(home.zibery(), "hoard");
    ASSERT_TRUE(listener && listener->proof_key);
    const std::string proof_key = *listener->proof_key;
    std::this_thread::sleep_for(200ms);
    const auto before = memory_of(perch->pid);
    ASSERT_EQ(before.size(), 3u);

    // A stranger's frame: 15 MiB of a 16 MiB one, shared by every stranger.
    const std::string stranger_frame = test::frame_prefix(kHugeFrame) + std::string(15u << 20, 's');
    // The longest frame a perch takes, all but its last byte.
    const std::string reply_to(32, 'a');
    auto longest = compose_frame(std::string(FRAME_SENDER_ID_MAX_BYTES, 'h'),
                                 std::string(kMaxMessageBytes, 'h'), reply_to);
    ASSERT_TRUE(longest.is_ok());
    const std::string_view most_of_longest(longest.value().data(), longest.value().size() - 1);

    std::mutex held_mutex;
    std::vector<TcpStream> held;  // kept open until every peer is done
    const auto hold = [&](TcpStream stream) {
        const std::lock_guard lock(held_mutex);
        held.push_back(std::move(stream));
    };
    const auto connect = [&](std::chrono::milliseconds write_timeout) {
        return TcpStream::connect(*address, 5s, write_timeout);
    };

    Tally stranger_hoarders, owner_hoarders, stranger_flood;
    std::atomic<int> sent{0}, queued{0}, send_failed{0};
    std::vector<std::thread> peers;
    // First the hoarders, on their own, until the perch has read what it
    // keeps of theirs: the connections still held have written what they
    // hold into the system's buffers, and well before their deadline (5 s
    // from their accept) the perch has taken from there what it keeps.
    for (int t = 0; t < kThreads; ++t) {
        // Strangers each writing most of a 16 MiB frame; the perch closes
        // them on their first four bytes.
        peers.emplace_back([&] {
            for (int i = 0; i < kHoarders / kThreads; ++i) {
                auto stream = connect(2s);
                if (stream.is_err()) {
                    ++stranger_hoarders.refused;
                    continue;
                }
                ++stranger_hoarders.opened;
                if (stream.value().write_all(stranger_frame).is_err()) ++stranger_hoarders.refused;
                hold(std::move(stream).value());
            }
        });
        // Senders that prove themselves, each then writing all but the last
        // byte of the longest frame, and holding it.
        peers.emplace_back([&] {
            for (int i = 0; i < kHoarders / kThreads; ++i) {
                auto stream = connect(5s);
                const auto proven =
                    stream.is_ok() ? prove_listener(stream.value(), proof_key) : std::nullopt;
                const auto key = new_message_key();
                if (!proven || !key) {
                    ++owner_hoarders.refused;
                    continue;
                }
                ++owner_hoarders.opened;
                std::string head(proven->answer.begin(), proven->answer.end());
                const auto key_bytes = hex_bytes(*key);
                head.append(key_bytes->begin(), key_bytes->end());
                if (stream.value().write_all(head).is_err() ||
                    stream.value().write_all(most_of_longest).is_err()) {
                    ++owner_hoarders.refused;
                }
                hold(std::move(stream).value());
            }
        });
    }
    for (std::thread& t : peers) t.join();
    peers.clear();
    std::this_thread::sleep_for(1500ms);
    const auto hoarded = memory_of(perch->pid);

    // Then, while they still hold their connections, the floods: strangers
    // and ordinary sends at once.
    for (int t = 0; t < kThreads; ++t) {
        // Strangers that send a hello and a guessed answer with a frame.
        peers.emplace_back([&] {
            const std::string hello =
                std::string(FRAME_HELLO_MAGIC.begin(), FRAME_HELLO_MAGIC.end()) +
                std::string(FRAME_NONCE_BYTES, 'n');
            const std::string guess = std::string(FRAME_PROOF_BYTES, '\0') +
                                      std::string(FRAME_MESSAGE_KEY_BYTES, 'k') +
                                      compose_frame("mallory", "let me in").value();
            for (int i = 0; i < kStrangerFlood / kThreads; ++i) {
                auto stream = connect(2s);
                if (stream.is_err() || stream.value().write_all(hello).is_err() ||
                    stream.value().read_exact(FRAME_PROOF_BYTES + FRAME_NONCE_BYTES, 5s).is_err()) {
                    ++stranger_flood.refused;
                    continue;
                }
                ++stranger_flood.opened;
                (void)stream.value().write_all(guess);
            }
        });
        // Ordinary sends.
        peers.emplace_back([&, t] {
            for (int i = 0; i < kSendsPerThread; ++i) {
                const std::string text = "ordinary " + std::to_string(t) + "-" + std::to_string(i);
                auto outcome = send_result(home.home(), "hoard", "owner", text);
                if (outcome.is_err()) {
                    ++send_failed;
                } else if (outcome.value().status == SendStatus::Sent) {
                    ++sent;
                } else if (outcome.value().status == SendStatus::Queued) {
                    ++queued;
                } else {
                    ++send_failed;
                }
            }
        });
    }
    for (std::thread& t : peers) t.join();
    const auto flooded = memory_of(perch->pid);
    held.clear();

    std::cout << "strangers holding 15 MiB: " << stranger_hoarders.opened << " opened, "
              << stranger_hoarders.refused << " closed by the perch or refused\n"
              << "proven senders holding the longest frame: " << owner_hoarders.opened
              << " opened, " << owner_hoarders.refused << " closed on the way or refused\n"
              << "strangers with a guessed answer: " << stranger_flood.opened << " answered, "
              << stranger_flood.refused << " refused\n"
              << "ordinary sends: " << sent << " sent, " << queued << " queued, " << send_failed
              << " failed\n";
    for (const char* field : {"VmHWM:", "VmRSS:", "RssAnon:"}) {
        std::cout << field << " " << before.at(field) << " KiB before, " << hoarded.at(field)
                  << " KiB held by the hoarders, " << flooded.at(field)
                  << " KiB after the floods\n";
        RecordProperty(std::string(field).substr(0, std::string(field).size() - 1),
                       std::to_string(flooded.at(field)));
    }

    EXPECT_EQ(send_failed.load(), 0);
    EXPECT_EQ(sent + queued, kThreads * kSendsPerThread);
    // The cap of buffered bytes (64 MiB) and 24 MiB for everything else,
    // over what the perch held before. Counting what was filled instead of
    // what was allocated, and taking strangers' frames, the hoarders alone
    // held several hundred MiB.
    // A sanitizer's own memory has no such bound: there the figures are
    // only printed.
    const long cap_kib = static_cast<long>(FrameServerLimits{}.max_buffered_bytes / 1024);
    if (!test::kSanitizedBuild) {
        EXPECT_LT(flooded.at("VmHWM:"), before.at("VmHWM:") + cap_kib + 24 * 1024);
    }

    // Every ordinary message is stored once; nothing else is.
    const test::ChildRun after = test::run_zib({"send", "hoard", "after the attack", "--json"});
    EXPECT_NE(after.out.find("\"status\":\"sent\""), std::string::npos) << after.out << after.err;
    const auto rows = test::spool_rows(home.zibery() / "hoard" / "spool.db");
    ASSERT_TRUE(rows);
    std::map<std::string, int> stored;
    for (const auto& [from, text] : *rows) {
        EXPECT_TRUE((from == "owner" && text.rfind("ordinary ", 0) == 0) ||
                    (from.empty() && text == "after the attack"))
            << "stored: " << from << ": " << text.substr(0, 80);
        ++stored[text];
    }
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kSendsPerThread + 1));
    for (const auto& [text, times] : stored) EXPECT_EQ(times, 1) << text;
    EXPECT_TRUE(is_pid_alive(perch->pid));
}

}  // namespace
}  // namespace zib
