// Senders queue into a perch while stop, stop --all or doctor --fix deletes
// it, over and over: every message a send reported queued must be handed
// out by the reader that drains the perch, or be in a spool afterwards, and
// none twice. The perch's record is valid (a listener that is down), says
// "working", or is missing; each of the nine pairs is one test.
//
// Senders: `zib send` processes and send_result on threads. A reader drains
// the perch with spool_take, so that its spool is often empty and a removal
// goes ahead; the deleter puts the perch back each time it is gone.
//
// ZIB_REMOVAL_SENDS (per trial, default 400) and ZIB_REMOVAL_TRIALS (per
// test, default 3) size it; each test prints its figures (ZIB_STRESS_SEED
// replays the random moments of the deleter).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "commands/send.h"
#include "home/layout.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "stress/stress_support.h"
#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "target";
constexpr int kProcessLanes = 4;
constexpr int kThreadLanes = 4;

int env_number(const char* name, int fallback) {
    const char* given = std::getenv(name);
    if (given == nullptr || *given == '\0') return fallback;
    return std::max(1, std::atoi(given));
}

enum class Record { Valid, Working, Absent };
enum class Deleter { Stop, StopAll, DoctorFix };

struct Variant {
    Record record;
    Deleter deleter;
};

std::string record_name(Record r) {
    switch (r) {
        case Record::Valid:
            return "ValidRecord";
        case Record::Working:
            return "Working";
        case Record::Absent:
            return "NoRecord";
    }
    return "?";
}

std::string deleter_name(Deleter d) {
    switch (d) {
        case Deleter::Stop:
            return "Stop";
        case Deleter::StopAll:
            return "StopAll";
        case Deleter::DoctorFix:
            return "DoctorFix";
    }
    return "?";
}

std::vector<std::string> deleter_args(Deleter d) {
    switch (d) {
        case Deleter::Stop:
            return {"stop", kTarget};
        case Deleter::StopAll:
            return {"stop", "--all"};
        case Deleter::DoctorFix:
            return {"doctor", "--fix", "--json"};
    }
    return {};
}

// Every message key in every spool below dir (removal bin included).
void keys_in_spools(const fs::path& dir, std::multiset<std::string>& at_positions,
                    std::multiset<std::string>& in_bin) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != "spool.db") continue;
        const bool bin =
            it->path().string().find(std::string(names::removal_bin)) != std::string::npos;
        for (const auto& row : test::sql_rows(it->path(),
                                              "SELECT message_key FROM messages WHERE "
                                              "message_key IS NOT NULL")) {
            (bin ? in_bin : at_positions).insert(row[0]);
        }
    }
}

struct Figures {
    int queued = 0;
    int handed_out = 0;
    int lost = 0;
    int lost_in_bin = 0;
    int doubled = 0;
    int removals = 0;
    int deleter_runs = 0;
    int not_queued = 0;  // the perch was gone (no_perch), or a send failed
    std::vector<std::string> failures;
};

class RemovalRace : public ::testing::TestWithParam<Variant> {
  protected:
    // Puts the perch back as the variant has it; true when it was gone (or
    // had lost its record) since the last time.
    static bool put_back(const test::TempHome& home, Record record) {
        const fs::path dir = home.zibery() / kTarget;
        const bool gone =
            !fs::is_directory(dir) || (record != Record::Absent && !fs::exists(dir / "info.json"));
        if (!gone) return false;
        switch (record) {
            // A pid no process has: stop has nothing to signal (a reaped
            // child's pid may go to any other process of the machine).
            case Record::Valid:
                test::write_perch_record(dir, "listener", test::kNoSuchPid);
                break;
            case Record::Working:
                test::write_perch_record(dir, "working", test::kNoSuchPid);
                break;
            case Record::Absent:
                fs::create_directories(dir);
                break;
        }
        return true;
    }

    static Figures run_trial(const Variant& v, int sends, std::uint32_t seed) {
        test::TempHome home;
        for (const char* sub : {"zibery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
            fs::create_directories(home.root() / sub);
        }
        put_back(home, v.record);
        const Perch perch = resolve_perch(home.home(), kTarget);

        Figures figures;
        std::mutex lock;
        std::vector<std::string> queued;
        std::atomic<int> lanes_left{kProcessLanes + kThreadLanes};
        const int per_lane = std::max(1, sends / (kProcessLanes + kThreadLanes));
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < kProcessLanes + kThreadLanes; ++lane) {
            lanes.emplace_back([&, lane] {
                const std::string from = "lane-" + std::to_string(lane);
                for (int i = 0; i < per_lane; ++i) {
                    const std::string text = from + " message " + std::to_string(i);
                    std::optional<std::string> key;
                    std::string failure;
                    bool gone = false;
                    if (lane < kProcessLanes) {
                        const auto run =
                            test::run_zib({"send", kTarget, text, "--from", from, "--json"});
                        const auto json = nlohmann::json::parse(run.out, nullptr, false);
                        if (!json.is_discarded() && json.value("status", "") == "queued" &&
                            run.status == 0) {
                            key = json.value("message", "");
                        } else if (!json.is_discarded() && json.value("status", "") == "no_perch") {
                            gone = true;
                        } else {
                            failure = "zib send exited " + std::to_string(run.status) + ": " +
                                      run.out + run.err;
                        }
                    } else {
                        auto sent = send_result(home.home(), kTarget, from, text);
                        if (sent.is_err()) {
                            failure = sent.error().message;
                        } else if (sent.value().status == SendStatus::Queued) {
                            key = sent.value().message;
                        } else if (sent.value().status == SendStatus::NoPerch) {
                            gone = true;
                        } else {
                            failure = "sent: " + to_json_text(sent.value()).value();
                        }
                    }
                    const std::lock_guard guard(lock);
                    if (key) {
                        queued.push_back(*key);
                    } else {
                        ++figures.not_queued;
                        if (!gone) figures.failures.push_back(failure);
                    }
                }
                --lanes_left;
            });
        }

        std::multiset<std::string> handed;
        std::atomic<bool> stop_reading{false};
        std::thread reader([&] {
            while (!stop_reading.load()) {
                if (fs::is_directory(perch.dir)) {
                    auto taken = spool_take(perch, {}, [](const auto&) { return true; });
                    if (taken.is_ok()) {
                        for (const SpoolMessage& m : taken.value()) handed.insert(m.key);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

        // The orphan check spares a directory changed within the last minute,
        // and every first open of a spool changes it: it is made to look old
        // again and again while the doctor runs.
        std::atomic<bool> backdating{v.deleter == Deleter::DoctorFix};
        std::thread backdater([&] {
            while (backdating.load()) {
                std::error_code ec;
                fs::last_write_time(perch.dir,
                                    fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        std::thread deleter([&] {
            std::mt19937 random(seed);
            while (lanes_left.load() > 0) {
                if (put_back(home, v.record)) ++figures.removals;
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                (void)test::run_zib(deleter_args(v.deleter));
                ++figures.deleter_runs;
            }
        });

        for (auto& t : lanes) t.join();
        deleter.join();
        backdating = false;
        backdater.join();
        stop_reading = true;
        reader.join();
        // What is left pending is there to be counted below.
        std::multiset<std::string> at_positions;
        std::multiset<std::string> in_bin;
        keys_in_spools(home.zibery(), at_positions, in_bin);

        figures.queued = static_cast<int>(queued.size());
        figures.handed_out = static_cast<int>(handed.size());
        for (const std::string& key : queued) {
            if (handed.count(key) > 1) ++figures.doubled;
            if (handed.count(key) > 0 || at_positions.count(key) > 0) continue;
            ++figures.lost;
            if (in_bin.count(key) > 0) ++figures.lost_in_bin;
        }
        return figures;
    }
};

TEST_P(RemovalRace, NothingReportedQueuedIsLostOrHandedOutTwice) {
    const Variant v = GetParam();
    const int sends = env_number("ZIB_REMOVAL_SENDS", 400);
    const int trials = env_number("ZIB_REMOVAL_TRIALS", 3);
    const std::uint32_t seed = test::stress_seed();
    std::mt19937 seeds(seed);
    Figures total;
    for (int trial = 0; trial < trials; ++trial) {
        const Figures f = run_trial(v, sends, seeds());
        total.queued += f.queued;
        total.handed_out += f.handed_out;
        total.lost += f.lost;
        total.lost_in_bin += f.lost_in_bin;
        total.doubled += f.doubled;
        total.removals += f.removals;
        total.deleter_runs += f.deleter_runs;
        total.not_queued += f.not_queued;
        total.failures.insert(total.failures.end(), f.failures.begin(), f.failures.end());
    }
    std::printf(
        "%s/%s: seed %u, %d trials of %d sends: %d queued, %d handed out, %d lost "
        "(%d in the removal bin), %d handed out twice, %d not queued (%zu failed), "
        "%d deleter runs, %d removals\n",
        record_name(v.record).c_str(), deleter_name(v.deleter).c_str(), seed, trials, sends,
        total.queued, total.handed_out, total.lost, total.lost_in_bin, total.doubled,
        total.not_queued, total.failures.size(), total.deleter_runs, total.removals);
    EXPECT_EQ(total.lost, 0) << "seed " << seed;
    EXPECT_EQ(total.doubled, 0) << "seed " << seed;
    // A send may give up, and say so, when the machine is too loaded for a
    // deleter to finish within the waits (the spool closed for longer than
    // an append waits, or locked past the busy time-out): nothing of it is
    // queued, which is what it says. Any other failure is a fault.
    std::vector<std::string> faults;
    for (const std::string& failure : total.failures) {
        const bool gave_up = (failure.find("is being removed") != std::string::npos &&
                              failure.find("was not given back within") != std::string::npos) ||
                             failure.find("database is locked") != std::string::npos;
        if (gave_up) {
            std::printf("gave up, as it said: %s\n", failure.c_str());
        } else {
            faults.push_back(failure);
        }
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " sends failed, first: "
                                << (faults.empty() ? std::string() : faults.front());
}

std::vector<Variant> every_variant() {
    std::vector<Variant> all;
    for (Record r : {Record::Valid, Record::Working, Record::Absent}) {
        for (Deleter d : {Deleter::Stop, Deleter::StopAll, Deleter::DoctorFix}) {
            all.push_back({r, d});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Variants, RemovalRace, ::testing::ValuesIn(every_variant()),
                         [](const ::testing::TestParamInfo<Variant>& param) {
                             return record_name(param.param.record) +
                                    deleter_name(param.param.deleter);
                         });

}  // namespace
}  // namespace zib
