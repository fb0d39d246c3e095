// A pid alone proves nothing: once a perch's process has ended, its pid may
// go to any other process. Against temporary homes whose perch records name
// a child of this test by its pid but with a start time that is not the
// child's (the pid "went" to the child after the perch ended), every command
// takes the perch for a leftover: stop cleans it and signals nothing, the
// perch comes up over it, send queues, list shows it offline and the doctor
// counts it stale. The same records with the child's own start time, the
// child holding the perch's lock, are the control: there the child is the
// perch's process. A record reached through a link out of the home is never
// signalled, and a pid really reused (where the system lets the test choose
// the next pid) is left alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "commands/doctor.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/registry.h"
#include "home/spool.h"
#include "support/doctor_support.h"
#include "support/perch_processes_posix.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::ChildRun;
using test::RecordedPid;

// How the record of the perch "alpha" names the test's child.
enum class Scene {
    Identified,        // its pid with its own start time, and the child holds the perch's lock
    PidReused,         // its pid with another start time
    WatchedPidReused,  // a dead pid; the child as its watched parent, with another start time
};

const char* scene_name(Scene scene) {
    switch (scene) {
        case Scene::Identified:
            return "identified";
        case Scene::PidReused:
            return "pid reused";
        case Scene::WatchedPidReused:
            return "watched pid reused";
    }
    return "";
}

constexpr Scene kScenes[] = {Scene::Identified, Scene::PidReused, Scene::WatchedPidReused};

// The identified child holds the perch's lock, as the perch's own process
// does; the others hold none.
test::SleeperSetup child_setup(Scene scene, const fs::path& dir) {
    if (scene != Scene::Identified) return {};
    fs::create_directories(dir);
    return {.lock = dir / names::perch_lock};
}

// A home whose flat perch "alpha" is ready and registered (at an address
// where nothing listens), its record naming the child as the scene says.
struct SceneHome {
    explicit SceneHome(Scene s) : scene(s) {
        const std::uint64_t since = process_start_time(child.pid()).value_or(0);
        const RecordedPid wrong{child.pid(), since + 1};
        switch (scene) {
            case Scene::Identified:
                own = {child.pid(), since};
                test::write_identified_record(alpha, "listener", own);
                break;
            case Scene::PidReused:
                own = wrong;
                test::write_identified_record(alpha, "listener", own);
                break;
            case Scene::WatchedPidReused:
                own = {test::reaped_pid(), 1};
                test::write_identified_record(alpha, "listener", own, wrong);
                break;
        }
        test::write_file(alpha / "ready", "");
        test::insert_registry_row(zibery, "alpha", "127.0.0.1:1", own.pid);
    }

    bool up() const { return scene == Scene::Identified; }
    // True while the child runs: a stop that had signalled it would have
    // waited for its end before returning.
    bool child_runs() const { return !has_pid_ended(child.pid()); }

    Scene scene;
    test::TempHome home;
    fs::path zibery = home.zibery();
    fs::path alpha = zibery / "alpha";
    test::SleepingChild child{child_setup(scene, alpha)};
    RecordedPid own;
};

std::string notice_for(const SceneHome& h) {
    if (h.scene != Scene::PidReused) return "";
    return "alpha was not running: its pid " + std::to_string(h.child.pid()) +
           " now belongs to another process, which was left alone\n";
}

// What stop leaves: the child ended by the request (the control) or left
// running, the perch soft-cleaned and its row gone either way.
void expect_stopped(SceneHome& h, const ChildRun& run, const std::string& out) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, notice_for(h));
    if (h.up()) {
        EXPECT_TRUE(h.child.wait_killed(5000)) << "the perch's own process was not ended";
    } else {
        EXPECT_TRUE(h.child_runs()) << "a process that only has the recorded pid was signalled";
    }
    EXPECT_FALSE(fs::exists(h.alpha / "ready"));
    EXPECT_TRUE(fs::exists(h.alpha / "info.json"));
    EXPECT_EQ(test::registry_rows(h.zibery, "alpha"), 0);
}

TEST(RecordedIdentity, StopSignalsOnlyTheRecordedProcess) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } commands[] = {
        {{"stop", "alpha"}, "stopped alpha\n"},
        {{"stop", "--all"}, "stopped 1 perch: alpha\n"},
    };
    for (const Scene scene : kScenes) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(scene_name(scene)) + ": " + testing::PrintToString(c.args));
            SceneHome h(scene);
            test::ScopedEnv no_colour("NO_COLOR", "1");
            expect_stopped(h, test::run_zib(c.args), c.out);
        }
    }
}

// `zib perch alpha` refuses while alpha's own process runs, and otherwise
// comes up over the leftover: its ready marker and its registry row.
TEST(RecordedIdentity, APerchComesUpOverALeftoverWhosePidWentToAnotherProcess) {
    for (const Scene scene : kScenes) {
        SCOPED_TRACE(scene_name(scene));
        SceneHome h(scene);
        test::PerchProcesses perches;
        std::string why;
        const auto started = perches.up("alpha", &why);
        EXPECT_TRUE(h.child_runs());
        if (h.up()) {
            EXPECT_FALSE(started);
            EXPECT_NE(
                why.find("perch alpha is already up (pid " + std::to_string(h.child.pid()) + ")"),
                std::string::npos)
                << why;
            EXPECT_EQ(registry_pid(h.zibery, "alpha"), h.child.pid());
            continue;
        }
        ASSERT_TRUE(started) << why;
        EXPECT_NE(started->pid, h.child.pid());
        EXPECT_EQ(registry_pid(h.zibery, "alpha"), started->pid);
        // The new record names the new process by its start time too.
        const auto record = read_info_json(h.alpha);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->pid, PidValue{started->pid});
        EXPECT_EQ(record->pid_started, process_start_time(started->pid));
        EXPECT_TRUE(record->pid_started.has_value());
        EXPECT_EQ(record->parent_pid, std::nullopt);
        EXPECT_EQ(record->parent_pid_started, std::nullopt);

        const ChildRun stop = test::run_zib({"stop", "alpha"});
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_TRUE(test::ends_within(started->pid, std::chrono::seconds(10)));
        EXPECT_TRUE(h.child_runs());
    }
}

// send queues for a perch that is not up, and list shows it offline.
TEST(RecordedIdentity, SendAndListTakeItForDown) {
    for (const Scene scene : kScenes) {
        SCOPED_TRACE(scene_name(scene));
        SceneHome h(scene);
        const ChildRun list = test::run_zib({"list", "--json"});
        ASSERT_EQ(list.status, 0) << list.err;
        const auto listed = test::json_of_text(list.out);
        ASSERT_TRUE(listed.is_object()) << list.out;
        const char* side = h.up() ? "online" : "offline";
        ASSERT_EQ(listed[side].size(), 1u) << list.out;
        EXPECT_EQ(listed[side][0]["id"], "alpha");
        EXPECT_EQ(listed[side][0]["online"], h.up());

        const ChildRun send = test::run_zib({"send", "alpha", "hello", "--json"});
        EXPECT_EQ(send.status, 0) << send.err;
        // Nothing listens at the registered address: the control queues too,
        // only over another path (its listener missed, not its liveness).
        EXPECT_EQ(
            test::masked_ids(send.out),
            "{\"target\":\"alpha\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n");
        const auto pending = spool_pending_count(resolve_perch(h.zibery, "alpha"));
        ASSERT_TRUE(pending.is_ok());
        EXPECT_EQ(pending.value(), 1);
        EXPECT_TRUE(h.child_runs());
    }
}

// The doctor counts the perch stale, and --fix cleans its ready marker and
// its registry row; the control's stay.
TEST(RecordedIdentity, TheDoctorCountsItStaleAndCleansIt) {
    const std::string stale_ready = "perch:alpha";
    for (const Scene scene : kScenes) {
        SCOPED_TRACE(scene_name(scene));
        SceneHome h(scene);
        if (h.up()) {
            EXPECT_EQ(check_stale_perches(h.home.context(), false),
                      test::Rows{test::pass("stale perches", "1 active, 0 stale")});
            EXPECT_EQ(check_offline_perches(h.home.context(), false), test::Rows{});
        } else {
            EXPECT_EQ(check_stale_perches(h.home.context(), false),
                      test::Rows{test::warn(stale_ready, "stale (pid + parent_pid dead)")});
            const test::Rows offline = {
                test::warn(stale_ready, "OFFLINE self perch (persists per D-05)")};
            EXPECT_EQ(check_offline_perches(h.home.context(), false), offline);
        }
        // Nothing answers at the address: the row is stale either way, and
        // --fix removes it only when its process is gone.
        EXPECT_EQ(test::one_row(check_registry(h.home.context(), false)).detail,
                  "0 alive, 1 stale");
        EXPECT_EQ(test::one_row(check_registry(h.home.context(), true)).detail,
                  "0 alive, 1 stale -- cleaned");
        EXPECT_EQ(test::registry_rows(h.zibery, "alpha"), h.up() ? 1 : 0);

        const test::Rows fixed = check_stale_perches(h.home.context(), true);
        EXPECT_EQ(fs::exists(h.alpha / "ready"), h.up());
        if (!h.up()) {
            EXPECT_EQ(fixed, test::Rows{test::warn(stale_ready, "stale -- removed ready file")});
        }
        EXPECT_TRUE(h.child_runs());
    }
}

// ---- records reached through a link ---------------------------------------

// A record that lies outside the home, reached through a link in a perch
// position, names a live process by its pid (with its own start time, or
// none): no stop signals it.
TEST(RecordedIdentity, ARecordReachedThroughALinkIsNeverSignalled) {
    const struct {
        const char* what;
        const char* link;    // below the zibery, to the outside directory
        const char* record;  // below the outside directory
        std::vector<std::string> args;
    } cases[] = {
        {"perch directory is a link", "alpha", "", {"stop", "alpha"}},
        {"perch directory is a link", "alpha", "", {"stop", "--all"}},
        {"nested is a link", "beta/nested", "beta-w1", {"stop", "--all"}},
        {"nested is a link", "beta/nested", "beta-w1", {"stop", "beta"}},
    };
    for (const bool with_start : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (with_start ? ", with its start time" : "") + ": " +
                         testing::PrintToString(c.args));
            test::TempHome home;
            test::TempDir outside;
            test::SleepingChild child;
            const fs::path z = home.zibery();
            const fs::path target = *c.record ? outside.path() / c.record : outside.path();
            test::write_identified_record(
                target, "listener",
                {child.pid(), with_start ? process_start_time(child.pid()) : std::nullopt});
            test::write_file(target / "ready", "");
            if (fs::path(c.link).has_parent_path()) {
                test::write_perch_record(z / fs::path(c.link).parent_path(), "listener",
                                         std::to_string(test::reaped_pid()));
            }
            fs::create_directories(z);
            fs::create_symlink(outside.path(), z / c.link);

            const ChildRun run = test::run_zib(c.args);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_FALSE(has_pid_ended(child.pid())) << "the linked record's process was signalled";
            EXPECT_TRUE(fs::exists(target / "info.json"));
            EXPECT_TRUE(fs::exists(target / "ready"));
            EXPECT_FALSE(fs::exists(target / "poison"));
        }
    }
}

// ---- a pid really reused ----------------------------------------------------

// Makes the next process of this pid namespace get `pid`, by setting the
// last pid handed out (which takes the right to administer the namespace);
// other processes forking meanwhile may take it first, so it is tried a few
// times. Nothing when the system does not let this test choose.
std::unique_ptr<test::SleepingChild> child_with_pid(std::uint32_t pid) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            if (!last) return nullptr;
            last << (pid - 1) << std::flush;
            if (!last) return nullptr;
        }
        auto child = std::make_unique<test::SleepingChild>();
        if (child->pid() == pid) return child;
    }
    return nullptr;
}

// A perch killed outright leaves its ready marker, its registry row and its
// record; its pid goes to a new process of this test. Each command then
// takes the perch for a leftover and leaves the newcomer alone.
TEST(RecordedIdentity, APidReallyReusedIsLeftAlone) {
    test::TempHome home;
    const fs::path alpha = home.zibery() / "alpha";
    const test::AdoptedPerches adopted;
    test::PerchProcesses perches;
    std::string why;
    const auto first = perches.up("alpha", &why);
    ASSERT_TRUE(first) << why;
    const std::string leftover = test::read_file(alpha / "info.json");
    ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGKILL), 0);
    ASSERT_TRUE(test::ends_within(first->pid, std::chrono::seconds(10)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!test::reap_if_child(first->pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(is_pid_alive(first->pid)) << "the killed perch was not reaped";
    const auto newcomer = child_with_pid(first->pid);
    if (!newcomer) GTEST_SKIP() << "the next pid cannot be chosen here";
    ASSERT_TRUE(fs::exists(alpha / "ready"));
    ASSERT_EQ(registry_pid(home.zibery(), "alpha"), first->pid);

    const ChildRun list = test::run_zib({"list", "--json"});
    EXPECT_EQ(test::json_of_text(list.out)["offline"].size(), 1u) << list.out;
    const ChildRun send = test::run_zib({"send", "alpha", "hi", "--json"});
    EXPECT_EQ(
        test::masked_ids(send.out),
        "{\"target\":\"alpha\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n");
    EXPECT_EQ(check_stale_perches(home.context(), false),
              test::Rows{test::warn("perch:alpha", "stale (pid + parent_pid dead)")});

    // Up again over the leftover, then stopped: only the new perch ends.
    const auto second = perches.up("alpha", &why);
    ASSERT_TRUE(second) << why;
    const ChildRun stop = test::run_zib({"stop", "alpha"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(test::ends_within(second->pid, std::chrono::seconds(10)));
    EXPECT_FALSE(has_pid_ended(newcomer->pid()));

    // The leftover once more, as the killed perch left it: stop cleans it,
    // signals nothing and says whose pid it is.
    test::write_file(alpha / "info.json", leftover);
    test::write_file(alpha / "ready", "");
    ASSERT_TRUE(registry_claim(home.zibery(), "alpha", "127.0.0.1:1", first->pid, "t").is_ok());
    test::ScopedEnv no_colour("NO_COLOR", "1");
    const ChildRun again = test::run_zib({"stop", "alpha"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "alpha was not running: its pid " + std::to_string(first->pid) +
                             " now belongs to another process, which was left alone\n");
    EXPECT_FALSE(has_pid_ended(newcomer->pid()));
    EXPECT_EQ(test::registry_rows(home.zibery(), "alpha"), 0);
}

}  // namespace
}  // namespace zib
