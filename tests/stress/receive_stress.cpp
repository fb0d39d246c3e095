// Faults and races on the receiving side, end to end with real processes in
// a temporary home: a perch killed with SIGKILL while eight senders write to
// it, hostile peers on a running perch's port, and readers racing for one
// perch's messages. Every wait is bounded; every perch a test starts is
// killed when the test ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/process.h"
#include "commands/inbox.h"
#include "commands/outcomes.h"
#include "commands/send.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "stress/stress_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::run_zib;

nlohmann::json json_of(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A message by its sender and text: what a test sent and looks for.
using Key = std::pair<std::string, std::string>;

std::string sender_name(int lane) {
    return "s" + std::to_string(lane);
}

// How often each (sender, text) pair is in the spool, delivered or not.
std::map<Key, int> spool_counts(const fs::path& db) {
    std::map<Key, int> counts;
    const auto rows = test::spool_rows(db);
    if (!rows) return counts;
    for (const auto& [from, body] : *rows) ++counts[{from, body}];
    return counts;
}

// Waits (bounded) until the process is gone.
bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!is_pid_alive(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return !is_pid_alive(pid);
}

// A temporary home whose perches are killed when the test ends.
class ReceiveStress : public ::testing::Test {
  protected:
    ~ReceiveStress() override {
        for (const std::uint32_t pid : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Brings a perch up in the background (`zib perch <id> --detach --json`);
    // its start line, or nothing (with a failure) when it did not come up.
    std::optional<PerchStarted> up(const std::string& id) {
        const test::ChildRun run = run_zib({"perch", id, "--detach", "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto started = json_of(run.out);
        if (!started.is_object() || !started.contains("pid") || !started.contains("address")) {
            ADD_FAILURE() << "not a start line: " << run.out << run.err;
            return std::nullopt;
        }
        PerchStarted line{started.value("zib_id", ""), started["pid"].get<std::uint32_t>(),
                          started.value("address", ""), started.value("dir", "")};
        pids_.push_back(line.pid);
        return line;
    }

    // Takes the perch's pending messages with `zib inbox <id> --wait 1 --json`
    // until `count` messages are taken or `limit` has passed; what was taken,
    // in order.
    static std::vector<Key> take_messages(const std::string& id, std::size_t count,
                                          std::chrono::seconds limit = 10s) {
        std::vector<Key> taken;
        const auto deadline = Clock::now() + limit;
        while (taken.size() < count && Clock::now() < deadline) {
            const test::ChildRun run = run_zib({"inbox", id, "--wait", "1", "--json"});
            EXPECT_EQ(run.status, 0) << run.err;
            const auto outcome = json_of(run.out);
            if (!outcome.is_object()) {
                ADD_FAILURE() << "not an inbox outcome: " << run.out;
                break;
            }
            for (const auto& m : outcome["messages"]) {
                taken.emplace_back(m.value("from", ""), m.value("text", ""));
            }
        }
        return taken;
    }

    void race_readers(bool perch_up);

    fs::path spool_of(const std::string& id) const { return home_.zibery() / id / "spool.db"; }

    test::TempHome home_;
    std::vector<std::uint32_t> pids_;
};

// ---------------------------------------------------------------------------
// A perch killed with SIGKILL while eight sender processes write to it.

constexpr int kKillLanes = 8;
constexpr int kKillPerLane = 30;

struct SendRecord {
    int exit_status = -1;
    std::string status;  // "sent", "queued", or the raw output when it was neither
};

TEST_F(ReceiveStress, SigkilledPerchUnderLoadLosesOnlyInFlightFramesAndStartsAgain) {
    const std::uint32_t seed = test::stress_seed();
    std::mt19937 random(seed);
    std::cout << "ZIB_STRESS_SEED=" << seed << "\n";
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("ZIB_STRESS_SEED=" + std::to_string(seed));

    const std::string id = "victim";
    const auto started = up(id);
    ASSERT_TRUE(started);

    // The kill comes after a random number of sends have finished, and a
    // random moment into the next ones, so that it lands while the senders
    // are busy whatever the speed of the machine.
    constexpr int kTotal = kKillLanes * kKillPerLane;
    const int kill_after = std::uniform_int_distribution<int>(kTotal / 10, kTotal * 3 / 4)(random);
    const auto jitter =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    std::cout << "kill after " << kill_after << " sends and " << jitter.count() << " us\n";

    std::atomic<int> finished{0};
    std::vector<std::vector<SendRecord>> records(kKillLanes, std::vector<SendRecord>(kKillPerLane));
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kKillLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            for (int i = 0; i < kKillPerLane; ++i) {
                const test::ChildRun run = run_zib(
                    {"send", id, std::to_string(i), "--from", sender_name(lane), "--json"}, 30s);
                SendRecord& record = records[lane][i];
                record.exit_status = run.status;
                const auto outcome = json_of(run.out);
                record.status = outcome.is_object() ? outcome.value("status", run.out) : run.out;
                ++finished;
            }
        });
    }
    bool killed = false;
    int finished_at_kill = 0;
    {
        const auto deadline = Clock::now() + 60s;
        while (finished.load() < kill_after && Clock::now() < deadline) {
            std::this_thread::sleep_for(200us);
        }
        std::this_thread::sleep_for(jitter);
        killed = ::kill(static_cast<pid_t>(started->pid), SIGKILL) == 0;
        finished_at_kill = finished.load();
    }
    for (auto& t : lanes) t.join();
    ASSERT_TRUE(killed) << "the perch was gone before the kill";
    ASSERT_TRUE(ends_within(started->pid, 10s));
    // The kill came while sends were still to come.
    EXPECT_LT(finished_at_kill, kTotal);
    // Once the process is gone, a send queues. (Sends that ran between the
    // kill and the end of the process, while it still counted as alive,
    // report "sent" and fall back to the spool.)
    const Key down{"later", "after the kill"};
    EXPECT_EQ(
        test::masked_ids(run_zib({"send", id, down.second, "--from", down.first, "--json"}).out),
        "{\"target\":\"victim\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n");

    const fs::path db = spool_of(id);
    EXPECT_EQ(test::integrity_check(db), "ok");
    const std::map<Key, int> counts = spool_counts(db);

    const auto records_of = [&](const Key& key) -> const SendRecord* {
        for (int lane = 0; lane < kKillLanes; ++lane) {
            for (int i = 0; i < kKillPerLane; ++i) {
                if (key == Key{sender_name(lane), std::to_string(i)}) return &records[lane][i];
            }
        }
        return nullptr;
    };
    int sent = 0, queued = 0, in_flight = 0;
    for (int lane = 0; lane < kKillLanes; ++lane) {
        for (int i = 0; i < kKillPerLane; ++i) {
            const SendRecord& record = records[lane][i];
            const Key key{sender_name(lane), std::to_string(i)};
            const std::string name = key.first + " " + key.second;
            EXPECT_EQ(record.exit_status, 0) << name;
            const auto it = counts.find(key);
            const int times = it == counts.end() ? 0 : it->second;
            if (record.status == "queued") {
                ++queued;
                EXPECT_EQ(times, 1) << "queued " << name;
            } else if (record.status == "sent") {
                ++sent;
                // Written to the perch but not committed when the kill came.
                if (times == 0) ++in_flight;
            } else {
                ADD_FAILURE() << name << ": " << record.status;
            }
        }
    }
    // Nothing twice, and nothing that was not sent.
    for (const auto& [key, times] : counts) {
        EXPECT_EQ(times, 1) << key.first << " " << key.second;
        EXPECT_TRUE(records_of(key) || key == down)
            << "not sent by the test: " << key.first << " " << key.second;
    }
    EXPECT_TRUE(counts.contains(down));
    std::cout << sent << " sent, " << queued << " queued, " << in_flight
              << " sent but in flight at the kill (lost)\n";
    RecordProperty("sent", sent);
    RecordProperty("queued", queued);
    RecordProperty("in_flight", in_flight);

    // Up again over the leftovers: a stale ready marker, the registry row of
    // the dead process, a spool written until the kill.
    const test::ChildRun restarted = run_zib({"perch", id, "--detach", "--json"});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    const auto line = json_of(restarted.out);
    ASSERT_TRUE(line.is_object()) << restarted.out;
    pids_.push_back(line["pid"].get<std::uint32_t>());
    EXPECT_NE(line["pid"].get<std::uint32_t>(), started->pid);
    EXPECT_TRUE(fs::exists(home_.zibery() / id / "ready"));

    // What the spool held is handed out, then a new message arrives.
    EXPECT_EQ(run_zib({"inbox", id, "--json"}).status, 0);
    const test::ChildRun after =
        run_zib({"send", id, "after", "the", "restart", "--from", "later", "--json"});
    EXPECT_EQ(
        test::masked_ids(after.out),
        "{\"target\":\"victim\",\"status\":\"sent\",\"queued\":false,\"message\":\"<id>\"}\n");
    const Key wanted{"later", "after the restart"};
    EXPECT_EQ(take_messages(id, 1), std::vector<Key>{wanted});
}

// ---------------------------------------------------------------------------
// Hostile peers on a running perch's port.

// Connects to the perch, failing the test when it cannot.
std::optional<TcpStream> connect_to(const SocketAddress& address) {
    auto stream = TcpStream::connect(address, 5s, 5s);
    if (stream.is_err()) {
        ADD_FAILURE() << "cannot connect: " << stream.error().message;
        return std::nullopt;
    }
    return std::move(stream).value();
}

std::string prefix_of(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xff),
            static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
}

// One attack: it opens what it holds (connections kept open until the
// normal send has arrived), writing to them what it writes.
struct Attack {
    const char* name;
    int connections;
    std::string bytes;  // written to each connection
    bool close_at_once;
};

std::vector<Attack> attacks() {
    const std::string not_utf8 = "__REPLY_TO__:peer\nbad \xff\xfe\xc0 text";
    return {
        {"silent", 20, "", false},
        {"four_gib_prefix", 1, prefix_of(0xFFFFFFFFu), false},
        {"truncated", 1, prefix_of(100) + "0123456789", true},
        {"not_utf8", 1, prefix_of(static_cast<std::uint32_t>(not_utf8.size())) + not_utf8, true},
        {"five_hundred_at_once", 500, "", false},
    };
}

// The perch's resident memory in KiB: VmRSS and RssAnon of /proc/<pid>/status.
std::map<std::string, long> memory_of(std::uint32_t pid) {
    return test::proc_status_kib(pid, {"VmRSS:", "RssAnon:"});
}

TEST_F(ReceiveStress, HostilePeersNeitherBlockNormalSendsNorReachTheSpool) {
    const std::string id = "hostile";
    const auto started = up(id);
    ASSERT_TRUE(started);
    const auto address = parse_socket_address(started->address);
    ASSERT_TRUE(address) << started->address;
    const auto before = memory_of(started->pid);
    ASSERT_EQ(before.size(), 2u);

    std::set<Key> normal;
    for (const Attack& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        std::vector<TcpStream> held;
        int failed_writes = 0;
        for (int i = 0; i < attack.connections; ++i) {
            auto stream = connect_to(*address);
            if (!stream) break;
            if (!attack.bytes.empty() && stream->write_all(attack.bytes).is_err()) ++failed_writes;
            if (!attack.close_at_once) held.push_back(std::move(*stream));
        }
        EXPECT_EQ(failed_writes, 0);

        // While the attack holds its connections, a normal send arrives.
        const Key key{"peer", std::string("normal during ") + attack.name};
        const test::ChildRun sent =
            run_zib({"send", id, key.second, "--from", key.first, "--json"});
        EXPECT_EQ(test::masked_ids(sent.out),
                  "{\"target\":\"hostile\",\"status\":\"sent\",\"queued\":false,"
                  "\"message\":\"<id>\"}\n");
        EXPECT_EQ(take_messages(id, 1), std::vector<Key>{key});
        normal.insert(key);
        EXPECT_TRUE(is_pid_alive(started->pid));
    }

    // The perch is still up, and its spool holds the normal messages only.
    EXPECT_TRUE(is_pid_alive(started->pid));
    EXPECT_TRUE(fs::exists(home_.zibery() / id / "ready"));
    std::set<Key> stored;
    for (const auto& [key, times] : spool_counts(spool_of(id))) {
        EXPECT_EQ(times, 1) << key.second;
        stored.insert(key);
    }
    EXPECT_EQ(stored, normal);

    // Memory stays bounded: a generous bound of 64 MiB over what the perch
    // held before the attacks (none of them proves itself, so each is closed
    // on its first bytes, before any payload is buffered, and the
    // connections are capped).
    const auto after = memory_of(started->pid);
    ASSERT_EQ(after.size(), 2u);
    for (const auto& [field, kib] : after) {
        std::cout << field << " " << before.at(field) << " KiB before, " << kib << " KiB after\n";
        EXPECT_LT(kib, before.at(field) + 64 * 1024) << field;
    }
}

// A process stopped with SIGSTOP for the object's lifetime.
struct Stopped {
    explicit Stopped(std::uint32_t pid_)
        : pid(pid_), ok(::kill(static_cast<pid_t>(pid), SIGSTOP) == 0) {}
    ~Stopped() { ::kill(static_cast<pid_t>(pid), SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    std::uint32_t pid;
    bool ok;
};

// Senders that reach a perch while it is busy for a moment (here: stopped
// with SIGSTOP for a second, as a long commit or a slow disk would hold it)
// wait in its listen queue for its proof; once it goes on, each message is
// either acknowledged ("sent") or, where the perch closed a connection to
// make room, queued by its sender: every one reaches the spool once. 100 at
// once is above the number of connections the perch keeps open at a time.
TEST_F(ReceiveStress, SendersThatCameWhileThePerchWasBusyAllArriveOnce) {
    const std::string id = "busy";
    const auto started = up(id);
    ASSERT_TRUE(started);
    constexpr int kBurst = 100;
    std::mutex mutex;
    std::vector<std::string> problems;
    int sent_count = 0;
    {
        std::optional<Stopped> busy(std::in_place, started->pid);
        ASSERT_TRUE(busy->ok);
        std::vector<std::thread> senders;
        for (int i = 0; i < kBurst; ++i) {
            senders.emplace_back([&, i] {
                auto sent = send_result(home_.home(), id, "burst", std::to_string(i));
                const std::lock_guard lock(mutex);
                if (sent.is_err()) {
                    problems.push_back(sent.error().message);
                } else if (sent.value().status == SendStatus::Sent) {
                    ++sent_count;
                } else if (sent.value().status != SendStatus::Queued) {
                    problems.push_back(to_json_text(sent.value()).value());
                }
            });
        }
        // Well within the senders' wait for the proof.
        std::this_thread::sleep_for(1s);
        busy.reset();
        for (std::thread& t : senders) t.join();
    }
    EXPECT_TRUE(problems.empty()) << problems.size() << " sends failed, first " << problems[0];
    EXPECT_GT(sent_count, 0);
    const std::vector<Key> taken = take_messages(id, kBurst, 5s);
    std::set<Key> keys(taken.begin(), taken.end());
    EXPECT_EQ(keys.size(), taken.size()) << "handed out twice";
    std::vector<int> lost;
    for (int i = 0; i < kBurst; ++i) {
        if (!keys.contains({"burst", std::to_string(i)})) lost.push_back(i);
    }
    std::string lost_text;
    for (const int i : lost) lost_text += " " + std::to_string(i);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kBurst
                              << " messages reported sent or queued never reached the spool:"
                              << lost_text;
}

// ---------------------------------------------------------------------------
// Readers racing for one perch's messages.

constexpr int kRaceLanes = 8;
constexpr int kRacePerLane = 200;
constexpr std::size_t kRaceTotal = kRaceLanes * kRacePerLane;

// Every message handed out, by spool id, with who took it.
struct HandedOut {
    struct Taken {
        Key key;
        std::string reader;
    };
    std::mutex mutex;
    std::map<std::int64_t, std::vector<Taken>> by_id;
    std::vector<std::string> problems;

    void add(std::int64_t id, Key key, const std::string& reader) {
        const std::lock_guard lock(mutex);
        by_id[id].push_back({std::move(key), reader});
    }
    void problem(std::string text) {
        const std::lock_guard lock(mutex);
        problems.push_back(std::move(text));
    }
    std::size_t distinct() {
        const std::lock_guard lock(mutex);
        return by_id.size();
    }
};

// Eight sender threads give the perch 1,600 messages while two `zib inbox
// --wait 1 --json` processes loop and a thread of this process takes one
// message at a time from one sender after another (as a ring waiting for a
// reply does). Each message must be handed out once, and all of them.
// `perch_up`: the messages go over TCP to the running perch, which commits
// them in batches between the readers' takes; else they are queued in the
// spool of a perch that is down by the senders themselves.
void ReceiveStress::race_readers(bool perch_up) {
    const std::string id = "race";
    if (perch_up) {
        ASSERT_TRUE(up(id));
    } else {
        fs::create_directories(home_.zibery() / id);
    }
    const Perch perch = resolve_perch(home_.home(), id);
    HandedOut handed;
    // The readers stop once every message was handed out, or five seconds
    // after the last send returned, or at the latest after 45 s.
    const auto hard_deadline = Clock::now() + 45s;
    std::atomic<Clock::rep> sends_done_at{0};
    const auto done = [&] {
        const auto now = Clock::now();
        const Clock::rep sent = sends_done_at.load();
        return handed.distinct() >= kRaceTotal || now >= hard_deadline ||
               (sent != 0 && now >= Clock::time_point(Clock::duration(sent)) + 5s);
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            const std::string reader = "inbox-" + std::to_string(r);
            while (!done()) {
                const test::ChildRun run = run_zib({"inbox", id, "--wait", "1", "--json"}, 20s);
                const auto outcome = json_of(run.out);
                if (run.status != 0 || !outcome.is_object()) {
                    handed.problem(reader + ": exit " + std::to_string(run.status) + ": " +
                                   run.out + run.err);
                    continue;
                }
                for (const auto& m : outcome["messages"]) {
                    handed.add(m["id"].get<std::int64_t>(),
                               {m.value("from", ""), m.value("text", "")}, reader);
                }
            }
        });
    }
    readers.emplace_back([&] {
        for (int turn = 0; !done(); ++turn) {
            TakeRequest request;
            request.from = sender_name(turn % kRaceLanes);
            auto taken = wait_and_take_one(perch, request, Clock::now() + 100ms,
                                           [](const std::vector<SpoolMessage>&) { return true; });
            if (taken.is_err()) {
                handed.problem("ring-like: " + taken.error().message);
            } else if (taken.value()) {
                const SpoolMessage& m = *taken.value();
                if (m.from != *request.from) handed.problem("ring-like took one from " + m.from);
                handed.add(m.id, {m.from, m.text}, "ring-like");
            }
        }
    });

    const SendStatus expected_status = perch_up ? SendStatus::Sent : SendStatus::Queued;
    std::vector<std::vector<std::string>> send_problems(kRaceLanes);
    std::vector<std::thread> senders;
    for (int lane = 0; lane < kRaceLanes; ++lane) {
        senders.emplace_back([&, lane] {
            for (int i = 0; i < kRacePerLane; ++i) {
                auto sent = send_result(home_.home(), id, sender_name(lane), std::to_string(i));
                if (sent.is_err()) {
                    send_problems[lane].push_back(sent.error().message);
                } else if (sent.value().status != expected_status) {
                    send_problems[lane].push_back(to_json_text(sent.value()).value());
                }
            }
        });
    }
    for (auto& t : senders) t.join();
    sends_done_at = Clock::now().time_since_epoch().count();
    for (auto& t : readers) t.join();

    for (int lane = 0; lane < kRaceLanes; ++lane) {
        EXPECT_TRUE(send_problems[lane].empty())
            << sender_name(lane) << ": " << send_problems[lane].size() << ", first "
            << send_problems[lane].front();
    }
    EXPECT_TRUE(handed.problems.empty())
        << handed.problems.size() << " reader problems, first " << handed.problems.front();

    std::map<std::string, int> per_reader;
    std::set<Key> keys;
    int twice = 0;
    for (const auto& [row, takes] : handed.by_id) {
        if (takes.size() != 1) {
            ++twice;
            std::string who;
            for (const auto& t : takes) who += " " + t.reader;
            ADD_FAILURE() << "message " << row << " (" << takes[0].key.first << " "
                          << takes[0].key.second << ") handed out " << takes.size() << " times, to"
                          << who;
        }
        keys.insert(takes[0].key);
        for (const auto& t : takes) ++per_reader[t.reader];
    }
    for (const auto& [reader, n] : per_reader) std::cout << reader << " took " << n << "\n";
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(handed.by_id.size(), kRaceTotal);
    std::set<Key> expected;
    for (int lane = 0; lane < kRaceLanes; ++lane) {
        for (int i = 0; i < kRacePerLane; ++i)
            expected.insert({sender_name(lane), std::to_string(i)});
    }
    std::vector<Key> missing, unexpected;
    std::set_difference(expected.begin(), expected.end(), keys.begin(), keys.end(),
                        std::back_inserter(missing));
    std::set_difference(keys.begin(), keys.end(), expected.begin(), expected.end(),
                        std::back_inserter(unexpected));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kRaceTotal
                                 << " messages never handed out, first " << missing[0].first << " "
                                 << missing[0].second;
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " messages nobody sent, first "
                                    << unexpected[0].first << " " << unexpected[0].second;
    // Nothing is left pending.
    EXPECT_EQ(run_zib({"inbox", id, "--json"}).out, "{\"zib_id\":\"race\",\"messages\":[]}\n");
}

TEST_F(ReceiveStress, RacingReadersHandOutEachQueuedMessageOnce) {
    race_readers(/*perch_up=*/false);
}

TEST_F(ReceiveStress, RacingReadersHandOutEachMessageOfARunningPerchOnce) {
    race_readers(/*perch_up=*/true);
}

}  // namespace
}  // namespace zib
