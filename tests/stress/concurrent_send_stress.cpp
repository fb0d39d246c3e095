// Many senders, one spool: eight lanes of two hundred sends each to a perch
// that is not live, while listings and doctor runs loop on the same home.
// Every message must land exactly once, every send must succeed, and the
// spool must stay a sound database.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/context.h"
#include "commands/doctor.h"
#include "commands/list.h"
#include "commands/outcomes.h"
#include "commands/send.h"
#include "stress/stress_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr int kLanes = 8;
constexpr int kPerLane = 200;
constexpr const char* kSink = "sink";

std::string lane_sender(int lane) {
    return "lane-" + std::to_string(lane);
}

std::string body_of(int lane, int i) {
    return "message " + std::to_string(i) + " of " + lane_sender(lane);
}

// A perch that exists with a valid record but is not live: no ready marker,
// and its recorded process is gone. Sends to it are queued in its spool.
// The home has the whole layout, so that no doctor row fails.
void make_sink(const test::TempHome& home) {
    test::make_home_layout(home.root());
    test::write_perch_record(home.zibery() / kSink, "listener", std::to_string(test::reaped_pid()));
}

// The spool holds every lane's messages exactly once, from the right
// sender, and passes the integrity check.
void expect_every_message_once(const test::TempHome& home) {
    const fs::path db = home.zibery() / kSink / "spool.db";
    EXPECT_EQ(test::integrity_check(db), "ok");
    const auto rows = test::spool_rows(db);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(kLanes * kPerLane));
    std::map<std::string, std::string> expected;  // body -> sender
    for (int lane = 0; lane < kLanes; ++lane) {
        for (int i = 0; i < kPerLane; ++i) expected[body_of(lane, i)] = lane_sender(lane);
    }
    std::set<std::string> seen;
    int unexpected = 0, repeated = 0;
    for (const auto& [from, body] : *rows) {
        const auto it = expected.find(body);
        if (it == expected.end() || it->second != from) {
            ++unexpected;
        } else if (!seen.insert(body).second) {
            ++repeated;
        }
    }
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(seen.size(), expected.size());
}

// The pending count of the sink in one listing; -1 when the listing does
// not show the sink offline as expected.
std::int64_t sink_pending(const ListOutcome& outcome) {
    if (!outcome.online.empty() || outcome.offline.size() != 1) return -1;
    const PerchInfo& row = outcome.offline.front();
    if (row.id != kSink || row.state != "listener" || row.online || row.is_live) return -1;
    return static_cast<std::int64_t>(row.pending);
}

// Pending counts seen by a reader that runs while the senders work: each is
// a valid count, and none is smaller than the one before (messages are only
// ever added).
struct PendingTrace {
    std::vector<std::int64_t> counts;

    void expect_sound() const {
        EXPECT_FALSE(counts.empty());
        std::int64_t last = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            ASSERT_GE(counts[i], 0) << "listing " << i << " did not show the sink as expected";
            ASSERT_LE(counts[i], kLanes * kPerLane) << "listing " << i;
            ASSERT_GE(counts[i], last) << "listing " << i << " went backwards";
            last = counts[i];
        }
    }
};

// What the doctor runs said about the sink, in order: the message count of
// the sink's capacity row (shown above 100 messages), or kNoRow when a run
// had none. Any other row about the sink (but the one that it is offline),
// and any failing row, is a problem.
struct DoctorTrace {
    static constexpr std::int64_t kNoRow = -1;
    std::vector<std::int64_t> counts;
    std::vector<std::string> problems;

    void add(const DoctorOutcome& outcome) {
        std::int64_t count = kNoRow;
        for (const DoctorCheck& row : outcome.checks) {
            const std::string text = to_json_text(row).value();
            if (row.status == "fail") problems.push_back("run " + run() + ": " + text);
            if (row.name.find(kSink) == std::string::npos) continue;
            // The sink is a self perch that is not online.
            if (row.name == std::string("perch:") + kSink && row.status == "warn" &&
                row.detail == "OFFLINE self perch (persists per D-05)") {
                continue;
            }
            const auto cut = row.detail.find(" messages, ");
            if (row.name != std::string("spool:") + kSink || row.status != "warn" ||
                cut == std::string::npos || !row.detail.ends_with("KB -- consider draining")) {
                problems.push_back("run " + run() + ": " + text);
                continue;
            }
            count = std::stoll(row.detail.substr(0, cut));
        }
        counts.push_back(count);
    }
    std::string run() const { return std::to_string(counts.size()); }

    // Sound, and never going back: once a capacity row has shown, every
    // later run shows one with at least that count.
    void expect_sound() const {
        EXPECT_FALSE(counts.empty());
        EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first " << problems.front();
        std::int64_t last = kNoRow;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            ASSERT_LE(counts[i], kLanes * kPerLane) << "doctor run " << i;
            if (last != kNoRow) {
                ASSERT_GE(counts[i], last) << "doctor run " << i << " went backwards";
            }
            last = counts[i];
        }
    }
};

TEST(StressSend, EightProcessesOfTwoHundredSendsWhileListingsRun) {
    test::TempHome home;
    make_sink(home);
    test::TempDir io;

    // Each lane runs its sends one after another; the lanes run at once.
    std::vector<std::vector<int>> bad_exits(kLanes);
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            const fs::path out = io.path() / ("send-" + std::to_string(lane) + ".out");
            const fs::path err = io.path() / ("send-" + std::to_string(lane) + ".err");
            for (int i = 0; i < kPerLane; ++i) {
                const auto run = test::run_zib_to(
                    {"send", kSink, body_of(lane, i), "--from", lane_sender(lane), "--json"}, out,
                    err);
                if (!run.spawned || run.status != 0) bad_exits[lane].push_back(run.status);
            }
        });
    }

    // Listings and doctor runs in a loop on the same home until every lane
    // is done.
    std::atomic<bool> done{false};
    std::vector<int> bad_list_exits, bad_doctor_exits;
    int listings = 0, doctor_runs = 0;
    std::thread lister([&] {
        const fs::path out = io.path() / "list.out";
        const fs::path err = io.path() / "list.err";
        while (!done.load()) {
            const auto run = test::run_zib_to({"list", "--json"}, out, err);
            ++listings;
            if (!run.spawned || run.status != 0) bad_list_exits.push_back(run.status);
        }
    });
    std::thread doctor([&] {
        const fs::path out = io.path() / "doctor.out";
        const fs::path err = io.path() / "doctor.err";
        while (!done.load()) {
            const auto run = test::run_zib_to({"doctor", "--json"}, out, err);
            ++doctor_runs;
            if (!run.spawned || run.status != 0) bad_doctor_exits.push_back(run.status);
        }
    });
    for (auto& t : lanes) t.join();
    done = true;
    lister.join();
    doctor.join();

    for (int lane = 0; lane < kLanes; ++lane) {
        EXPECT_TRUE(bad_exits[lane].empty())
            << lane_sender(lane) << ": " << bad_exits[lane].size() << " sends failed; stderr: "
            << test::read_file(io.path() / ("send-" + std::to_string(lane) + ".err"));
        // Every send reported its message as queued, one line each.
        std::istringstream lines(
            test::read_file(io.path() / ("send-" + std::to_string(lane) + ".out")));
        std::string line;
        int queued = 0;
        std::vector<std::string> ids;
        while (std::getline(lines, line)) {
            EXPECT_EQ(test::masked_ids(line, &ids),
                      R"({"target":"sink","status":"queued","queued":true,"message":"<id>"})");
            ++queued;
        }
        EXPECT_EQ(queued, kPerLane) << lane_sender(lane);
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    }
    EXPECT_TRUE(bad_list_exits.empty()) << test::read_file(io.path() / "list.err");

    PendingTrace trace;
    std::istringstream list_lines(test::read_file(io.path() / "list.out"));
    std::string line;
    while (std::getline(list_lines, line)) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        ListOutcome outcome;
        if (!json.is_discarded() && json.contains("offline") && json.contains("online")) {
            outcome.online.resize(json["online"].size());
            for (const auto& row : json["offline"]) {
                outcome.offline.push_back(PerchInfo{
                    row.value("id", ""), row.value("pending", std::uint64_t{0}),
                    row.value("state", ""), row.value("online", true), row.value("is_live", true)});
            }
        }
        trace.counts.push_back(sink_pending(outcome));
    }
    EXPECT_EQ(static_cast<int>(trace.counts.size()), listings);
    trace.expect_sound();

    EXPECT_TRUE(bad_doctor_exits.empty()) << test::read_file(io.path() / "doctor.err");
    DoctorTrace doctor_trace;
    std::istringstream doctor_lines(test::read_file(io.path() / "doctor.out"));
    while (std::getline(doctor_lines, line)) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        DoctorOutcome outcome;
        if (json.is_discarded() || !json.contains("checks")) {
            outcome.checks.push_back({"unreadable output", "fail", line});
        } else {
            for (const auto& row : json["checks"]) {
                outcome.checks.push_back(DoctorCheck{row.value("name", ""), row.value("status", ""),
                                                     row.value("detail", "")});
            }
        }
        doctor_trace.add(outcome);
    }
    EXPECT_EQ(static_cast<int>(doctor_trace.counts.size()), doctor_runs);
    doctor_trace.expect_sound();

    expect_every_message_once(home);
}

// A send to the sink queues its message, under an id of its own.
bool queued_with_an_id(SendOutcome seen) {
    if (!seen.message || !test::is_message_id(*seen.message)) return false;
    seen.message.reset();
    return seen == SendOutcome{kSink, SendStatus::Queued, true};
}

TEST(StressSend, EightThreadsOfTwoHundredSendsWhileListingsRun) {
    test::TempHome home;
    make_sink(home);

    std::vector<std::vector<std::string>> problems(kLanes);
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            for (int i = 0; i < kPerLane; ++i) {
                auto sent = send_result(home.home(), kSink, lane_sender(lane), body_of(lane, i));
                if (sent.is_err()) {
                    problems[lane].push_back(sent.error().message);
                } else if (!queued_with_an_id(sent.value())) {
                    problems[lane].push_back("unexpected outcome " +
                                             to_json_text(sent.value()).value());
                }
            }
        });
    }
    std::atomic<bool> done{false};
    PendingTrace trace;
    DoctorTrace doctor_trace;
    std::thread lister([&] {
        while (!done.load())
            trace.counts.push_back(sink_pending(list_result(home.home(), false, false, false)));
    });
    std::thread doctor([&] {
        while (!done.load()) doctor_trace.add(doctor_result(home.command_line_context(), false));
    });
    for (auto& t : lanes) t.join();
    done = true;
    lister.join();
    doctor.join();

    for (int lane = 0; lane < kLanes; ++lane) {
        EXPECT_TRUE(problems[lane].empty())
            << lane_sender(lane) << ": " << problems[lane].size() << " sends went wrong, first: "
            << (problems[lane].empty() ? "" : problems[lane].front());
    }
    trace.expect_sound();
    doctor_trace.expect_sound();
    expect_every_message_once(home);
}

}  // namespace
}  // namespace zib
