// Records caught half-written: writer threads rewrite perch records in
// place, the way a careless tool does (truncate, then write in small
// pieces), while the readers list, scan and doctor the perches. No reader
// may crash, and every row a reader reports must agree with some whole
// version of the record, or with no record at all: a torn record is simply
// unreadable for that read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/context.h"
#include "commands/doctor.h"
#include "commands/list.h"
#include "home/perch_record.h"
#include "stress/stress_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The versions a writer cycles through. They differ in length and in member
// order, so that a read that mixes two of them is not valid JSON.
std::vector<std::string> versions_for(const std::string& id, std::uint32_t alive,
                                      std::uint32_t dead) {
    const std::string self = std::to_string(alive);
    return {
        R"({"zib_id":")" + id + R"(","started":"t0","mode":"m","pid":)" + self +
            R"(,"session_id":"s0","state":"listener"})",
        R"({"pad":"................................","state":"live","zib_id":")" + id +
            R"(","started":"t1","mode":"mm","pid":"text-pid","session_id":"s1"})" + "\n",
        R"({"zib_id":")" + id + R"(","started":"t2","mode":"m","pid":)" + std::to_string(dead) +
            R"(,"parent_pid":)" + self +
            R"(,"session_id":"s2","state":"capsule","project_history":[{"name":"p","branch":"b","first_seen":"f","last_seen":"l"}]})",
        R"(  {"cwd":"/somewhere/else","zib_id":")" + id + R"(","started":"t3","mode":"m","pid":)" +
            self + R"(,"session_id":"s3","state":"psyche"}  )",
    };
}

// Rewrites the file in place, non-atomically, over and over until stopped.
void rewrite_in_pieces(const fs::path& file, const std::vector<std::string>& versions,
                       const std::atomic<bool>& stop) {
    for (std::size_t n = 0; !stop.load(); ++n) {
        const std::string& text = versions[n % versions.size()];
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) continue;
        for (std::size_t at = 0; at < text.size(); at += 9) {
            const std::size_t piece = std::min<std::size_t>(9, text.size() - at);
            if (::write(fd, text.data() + at, piece) < 0) break;
            ::sched_yield();
        }
        ::close(fd);
    }
}

// A list row as the readers may show it.
struct Row {
    std::string state;
    bool online = false;
    bool is_live = false;
    friend bool operator==(const Row&, const Row&) = default;
};

TEST(StressTornRecords, ReadersSeeWholeVersionsOrNothing) {
    test::TempHome home;
    const std::uint32_t alive = test::own_pid();
    const std::uint32_t dead = test::reaped_pid();

    // "ready-perch" is marked ready, so it is online for every version (the
    // capsule version through its live parent) and listed even when its
    // record is torn; "quiet-perch" is not, so it is listed offline and
    // only while its record reads whole.
    const std::vector<std::string> ids = {"ready-perch", "quiet-perch"};
    std::vector<std::vector<std::string>> versions;
    std::vector<std::vector<InfoJson>> records;
    for (const auto& id : ids) {
        versions.push_back(versions_for(id, alive, dead));
        records.emplace_back();
        for (const auto& text : versions.back()) {
            const auto parsed = parse_info_json(text);
            ASSERT_TRUE(parsed.has_value()) << text;
            records.back().push_back(*parsed);
        }
        fs::create_directories(home.zibery() / id);
        test::write_file(home.zibery() / id / "info.json", versions.back().front());
    }
    test::write_file(home.zibery() / "ready-perch" / "ready", "");

    const std::vector<Row> ready_rows = {{"listener", true, false},
                                         {"live", true, true},
                                         {"capsule", true, false},
                                         {"unknown", true, false}};
    const Row ready_psyche{"psyche", true, false};
    const std::vector<Row> quiet_rows = {
        {"listener", false, false}, {"live", false, false}, {"capsule", false, false}};
    const Row quiet_psyche{"psyche", false, false};

    // The doctor's rows about the two perches. A pid in the text form, like
    // an unreadable record, counts as dead in the stale check; the record
    // whose pid is dead has a live parent and the capsule state, which the
    // offline check does not report; quiet-perch is never marked ready.
    const std::vector<DoctorCheck> doctor_rows = {
        {"perch:ready-perch", "warn", "stale (pid + parent_pid dead)"},
        {"perch:quiet-perch", "warn", "OFFLINE self perch (persists per D-05)"},
        {"perch:quiet-perch", "warn", "OFFLINE psyche perch (persists per D-05)"},
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (std::size_t p = 0; p < ids.size(); ++p) {
        writers.emplace_back(rewrite_in_pieces, home.zibery() / ids[p] / "info.json",
                             std::cref(versions[p]), std::cref(stop));
    }

    int torn_reads = 0, whole_reads = 0, reads = 0;
    std::vector<std::string> problems;
    const auto start = Clock::now();
    auto note = [&](const std::string& what) {
        if (problems.size() < 20) problems.push_back(what);
    };
    for (;;) {
        const auto elapsed = Clock::now() - start;
        if (elapsed > std::chrono::seconds(10)) break;
        if (elapsed > std::chrono::seconds(2) && torn_reads > 0 && whole_reads > 0) break;
        ++reads;

        for (const bool psyches : {false, true}) {
            const ListOutcome listed = list_result(home.home(), false, false, psyches);
            for (const PerchInfo& p : listed.online) {
                const Row row{p.state, p.online, p.is_live};
                const bool known = p.id == "ready-perch" &&
                                   (std::ranges::find(ready_rows, row) != ready_rows.end() ||
                                    (psyches && row == ready_psyche));
                if (!known || p.pending != 0) note("online row " + to_json_text(p).value());
                if (p.state == "unknown") ++torn_reads;
            }
            for (const PerchInfo& p : listed.offline) {
                const Row row{p.state, p.online, p.is_live};
                const bool known = p.id == "quiet-perch" &&
                                   (std::ranges::find(quiet_rows, row) != quiet_rows.end() ||
                                    (psyches && row == quiet_psyche));
                if (!known || p.pending != 0) note("offline row " + to_json_text(p).value());
            }
        }

        const auto scanned = scan_perches(home.home());
        for (const PerchEntry& e : scanned) {
            const auto at = std::ranges::find(ids, e.id);
            if (at == ids.end()) {
                note("scan found " + e.id);
                continue;
            }
            const auto& allowed = records[static_cast<std::size_t>(at - ids.begin())];
            if (std::ranges::find(allowed, e.info) == allowed.end()) {
                note("scan row for " + e.id + " matches no version");
            }
            if (e.dir != home.zibery() / e.id) note("scan row for " + e.id + " has a wrong dir");
        }
        whole_reads += static_cast<int>(scanned.size());
        torn_reads += static_cast<int>(ids.size() - scanned.size());

        const DoctorOutcome doctor = doctor_result(home.command_line_context(), false);
        for (const DoctorCheck& row : doctor.checks) {
            const bool about_ours = row.name.find("ready-perch") != std::string::npos ||
                                    row.name.find("quiet-perch") != std::string::npos;
            if (about_ours && std::ranges::find(doctor_rows, row) == doctor_rows.end()) {
                note("doctor row " + to_json_text(row).value());
            }
        }
    }
    stop = true;
    for (auto& t : writers) t.join();

    EXPECT_TRUE(problems.empty()) << problems.size() << " problems in " << reads
                                  << " reads; first: " << problems.front();
    // The test only proves something when both kinds of read happened.
    EXPECT_GT(torn_reads, 0);
    EXPECT_GT(whole_reads, 0);
}

}  // namespace
}  // namespace zib
