// End-to-end starts of perches with the zib program of this build, in a
// temporary home: where a perch's directory is (its id alone decides, so
// every command reaches it by that id), how a detached start reports a
// perch that did not come up, and fresh ids for sessions that start at the
// same moment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "home/layout.h"
#include "support/perch_processes_posix.h"
#include "support/pipe_child.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ChildRun;
using test::run_zib;

// The perches a test started, each known by its pid and the start time of
// that process: the ones still running when the test ends are killed, and
// never a process that got the number later. Perches that a start which
// should have been refused brought up anyway are found by their records.
class StartedPerches {
  public:
    explicit StartedPerches(fs::path zibery) : zibery_(std::move(zibery)) {}
    StartedPerches(const StartedPerches&) = delete;
    StartedPerches& operator=(const StartedPerches&) = delete;
    ~StartedPerches() {
        sweep_records();
        for (const Entry& entry : entries_) {
            if (!entry.started || process_start_time(entry.pid) != entry.started) continue;
            ::kill(static_cast<pid_t>(entry.pid), SIGKILL);
            (void)test::ends_within(entry.pid, 10s);
        }
    }

    void add(std::uint32_t pid) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({pid, process_start_time(pid)});
    }

    // The perch whose record is in `dir`: its pid, 0 when there is none.
    std::uint32_t add_recorded(const fs::path& dir) {
        const auto record = test::json_of_text(test::read_file(dir / "info.json"));
        if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_unsigned()) {
            return 0;
        }
        const auto pid = record["pid"].get<std::uint32_t>();
        add(pid);
        return pid;
    }

  private:
    // Every recorded perch process that began after this object did.
    void sweep_records() {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(zibery_, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().filename() != "info.json") continue;
            const auto record = test::json_of_text(test::read_file(it->path()));
            if (!record.is_object() || !record.contains("pid") ||
                !record["pid"].is_number_unsigned()) {
                continue;
            }
            const auto pid = record["pid"].get<std::uint32_t>();
            const auto started = process_start_time(pid);
            if (started && since_ && *started >= *since_ && test::is_perch_process(pid)) add(pid);
        }
    }

    struct Entry {
        std::uint32_t pid;
        std::optional<std::uint64_t> started;
    };
    fs::path zibery_;
    std::optional<std::uint64_t> since_ = process_start_time(current_pid());
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

class Starts : public ::testing::Test {
  protected:
    // `zib perch <args> --detach --json`; what it printed, or a discarded
    // value with the failure reported.
    nlohmann::json up(const std::vector<std::string>& args) {
        std::vector<std::string> all{"perch", "--detach", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        const ChildRun run = run_zib(all);
        const auto line = test::json_of_text(run.out);
        EXPECT_EQ(run.status, 0) << run.err;
        if (!line.is_object() || !line.contains("pid")) {
            ADD_FAILURE() << "not an up line: " << run.out << run.err;
            return nlohmann::json::value_t::discarded;
        }
        perches_.add(line["pid"].get<std::uint32_t>());
        return line;
    }

    // Every directory below the zibery, as paths relative to it.
    std::set<std::string> directories() const {
        std::set<std::string> found;
        if (!fs::exists(home_.zibery())) return found;
        for (const auto& entry : fs::recursive_directory_iterator(home_.zibery())) {
            if (entry.is_directory()) {
                found.insert(fs::relative(entry.path(), home_.zibery()).string());
            }
        }
        return found;
    }

    test::TempHome home_;
    StartedPerches perches_{home_.zibery()};
};

// A perch is nested only under the parent its id names; any other parent
// is refused before anything is made, so no perch sits where its id would
// not lead.
TEST_F(Starts, AParentIsAcceptedOnlyWhenTheIdNamesIt) {
    struct Case {
        std::string id;
        std::string parent;
    };
    const std::vector<Case> refused{
        {"kid", "alpha"},
        {"alpha-w1", "beta"},
        {"alpha-psyche", "beta"},
        {"alpha-spine", "alpha"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.id + " under " + c.parent);
        for (const char* mode : {"--detach", "--json"}) {
            const ChildRun run = run_zib({"perch", c.id, "--parent", c.parent, mode});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "zib: perch " + c.id + " cannot be nested under " + c.parent +
                                   ": only a worker (" + c.parent + "-w1) or psyche (" + c.parent +
                                   "-psyche) id names its parent\n");
        }
        EXPECT_EQ(directories(), std::set<std::string>{});
    }
}

// Whatever the id, the perch it starts is the one send, inbox, ring and
// list find by that id.
TEST_F(Starts, EveryCommandReachesAPerchByTheIdItStartedWith) {
    struct Case {
        std::vector<std::string> args;
        std::string id;
        fs::path dir;
    };
    const std::vector<Case> cases{
        {{"kid"}, "kid", "kid"},
        {{"alpha-w1", "--parent", "alpha"}, "alpha-w1", "alpha/nested/alpha-w1"},
        {{"alpha-psyche"}, "alpha-psyche", "alpha/nested/alpha-psyche"},
    };
    // The ring's reply would come to this perch's spool.
    fs::create_directories(home_.zibery() / "asker");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto started = up(c.args);
        ASSERT_TRUE(started.is_object());
        EXPECT_EQ(started["dir"], (home_.zibery() / c.dir).string());

        const auto listed = test::json_of_text(run_zib({"list", "--json", "--psyches"}).out);
        ASSERT_TRUE(listed.is_object());
        bool online = false;
        for (const auto& p : listed["online"]) online = online || p["id"] == c.id;
        EXPECT_TRUE(online) << listed.dump();

        const ChildRun sent = run_zib({"send", c.id, "hello", "--from", "asker", "--json"});
        EXPECT_EQ(test::masked_ids(sent.out), "{\"target\":\"" + c.id +
                                                  "\",\"status\":\"sent\",\"queued\":false,"
                                                  "\"message\":\"<id>\"}\n")
            << sent.err;
        // Nobody answers: the ring times out, but its message went to the
        // perch.
        const ChildRun rung =
            run_zib({"ring", c.id, "are you there?", "--from", "asker", "--timeout", "1"});
        EXPECT_EQ(rung.status, 1);
        EXPECT_EQ(test::masked_ids(rung.err), "zib: no reply from " + c.id +
                                                  " within 1 s (the message <short id> was "
                                                  "delivered)\n");

        const auto taken = test::inbox_once(c.id, 10);
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(*taken, (std::vector<test::TakenMessage>{{"asker", "hello"},
                                                           {"asker", "are you there?"}}));
    }
    // No command made a directory that no id leads to.
    EXPECT_EQ(directories(),
              (std::set<std::string>{"asker", "kid", "alpha", "alpha/nested",
                                     "alpha/nested/alpha-w1", "alpha/nested/alpha-psyche"}));
}

// stop acts on the directory every other command uses for the id, nested
// ones included: the perch's process ends.
TEST_F(Starts, StopEndsANestedPerchByItsId) {
    for (const std::string& id : {std::string("alpha-w1"), std::string("alpha-psyche")}) {
        SCOPED_TRACE(id);
        const auto started = up({id});
        ASSERT_TRUE(started.is_object());
        const auto pid = started["pid"].get<std::uint32_t>();
        const ChildRun stop = run_zib({"stop", id});
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_EQ(stop.out, "stopped " + id + "\n");
        EXPECT_TRUE(test::ends_within(pid, 10s));
    }
}

// A detached start that did not come up exits with the started copy's
// status and prints its message on standard error only: no "up" line, no
// "export" lines. Among them, perches that would end as soon as they served.
TEST_F(Starts, ADetachedStartThatDidNotComeUpSaysOnlyWhy) {
    const auto alpha = up({"alpha"});
    ASSERT_TRUE(alpha.is_object());
    const std::string alpha_pid = std::to_string(alpha["pid"].get<std::uint32_t>());
    test::write_file(home_.zibery() / "blocked", "a file where a directory would go");
    fs::create_directories(home_.zibery() / "gamma" / "poison");
    const std::string dead = std::to_string(test::reaped_pid());
    // Another process holds delta's lock, as a perch of delta would.
    const fs::path delta = home_.zibery() / "delta";
    test::write_file(delta / "ready", "");
    const test::SleepingChild delta_holder({.lock = delta / names::perch_lock});

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string up_already = "zib: perch alpha is already up (pid " + alpha_pid + ")\n";
    const std::string poison = (home_.zibery() / "gamma" / "poison").string();
    const std::vector<Case> cases{
        {{"alpha"}, up_already},
        {{"alpha", "--json"}, up_already},
        {{"alpha", "--env"}, up_already},
        {{"a/b", "--env"}, "zib: not a usable perch id: a/b\n"},
        {{"blocked"},
         "zib: cannot make the perch directory " + (home_.zibery() / "blocked").string() + "\n"},
        {{"beta", "--watch-pid", "0", "--env"},
         "zib: the process to watch (pid 0) is not running: the perch would end at once\n"},
        {{"beta", "--watch-pid", dead, "--json"},
         "zib: the process to watch (pid " + dead +
             ") is not running: the perch would end at once\n"},
        {{"gamma", "--env"}, "zib: cannot remove " + poison + ": the perch would end at once\n"},
        {{"delta", "--json"},
         "zib: perch delta cannot be locked (" + (delta / names::perch_lock).string() +
             "): the running process " + std::to_string(delta_holder.pid()) + " holds it\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"perch", "--detach"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const ChildRun run = run_zib(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    // None of them is up, or registered; what the holder of delta's lock
    // has is left as it is.
    for (const char* id : {"beta", "gamma"}) {
        EXPECT_FALSE(fs::exists(home_.zibery() / id / "ready")) << id;
        EXPECT_EQ(test::registry_rows(home_.zibery(), id), 0) << id;
    }
    EXPECT_TRUE(fs::exists(delta / "ready"));
    EXPECT_FALSE(fs::exists(delta / "info.json"));
    EXPECT_EQ(test::registry_rows(home_.zibery(), "delta"), 0);

    // Up, --env prints the lines that set the session's variables (LIVE
    // for a live perch only).
    const ChildRun env = run_zib({"perch", "beta", "--detach", "--env", "--state", "live"});
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_EQ(env.out, "export ZIB='beta'\nexport LIVE=1\n");
    EXPECT_NE(perches_.add_recorded(home_.zibery() / "beta"), 0u);
    EXPECT_TRUE(fs::exists(home_.zibery() / "beta" / "ready"));
}

// The id of `zib perch --new [PREFIX]`, as its --env line exports it.
std::optional<std::string> exported_id(const std::string& out) {
    // LIVE goes with the state "live" only; these starts keep the default.
    static const std::regex line("export ZIB='([^']*)'\n");
    std::smatch match;
    if (!std::regex_match(out, match, line)) return std::nullopt;
    return match[1].str();
}

// Whether the id is the prefix, "-" and six lowercase hex digits.
bool is_new_id_of(const std::string& id, const std::string& prefix) {
    return id.size() == prefix.size() + 7 && id.starts_with(prefix + "-") &&
           std::regex_match(id.substr(prefix.size() + 1), std::regex("[0-9a-f]{6}"));
}

// Sessions that start at the same moment each get an id of their own, made
// of the prefix given (or "session") and six random hex digits; a start
// that fails leaves no directory behind.
TEST_F(Starts, NewIdsAreFreshForEachSession) {
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
    };
    const std::vector<Case> cases{
        {{"--new"}, "session"},
        {{"--new", ""}, "session"},
        {{"--new", "bob"}, "bob"},
        {{"--new", "--", "-x"}, "-x"},
    };
    constexpr int kAtOnce = 4;
    std::set<std::string> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::vector<std::string> args{"perch", "--detach", "--env"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<ChildRun> runs(kAtOnce);
        std::vector<std::thread> threads;
        for (ChildRun& run : runs) threads.emplace_back([&run, &args] { run = run_zib(args); });
        for (std::thread& thread : threads) thread.join();
        for (const ChildRun& run : runs) {
            EXPECT_EQ(run.status, 0) << run.err;
            const auto id = exported_id(run.out);
            ASSERT_TRUE(id.has_value()) << run.out;
            EXPECT_TRUE(is_new_id_of(*id, c.prefix)) << *id;
            EXPECT_TRUE(ids.insert(*id).second) << *id << " given twice";
            EXPECT_NE(perches_.add_recorded(home_.zibery() / *id), 0u) << *id;
            EXPECT_TRUE(fs::exists(home_.zibery() / *id / "ready")) << *id;
        }
    }

    // The start hook with $USER unset, in two shells at once.
    {
        test::ScopedEnv no_user("USER", std::nullopt);
        test::ChildSpec hook;
        hook.argv = {
            "/bin/sh", "-c",
            "eval \"$(\"$0\" perch --new \"$USER\" --detach --env)\" && printf %s \"$ZIB\"",
            test::zib_program().string()};
        std::vector<ChildRun> runs(2);
        std::thread other([&] { runs[1] = test::run_child(hook); });
        runs[0] = test::run_child(hook);
        other.join();
        for (const ChildRun& run : runs) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(is_new_id_of(run.out, "session")) << run.out;
            EXPECT_TRUE(ids.insert(run.out).second) << run.out << " given twice";
            EXPECT_NE(perches_.add_recorded(home_.zibery() / run.out), 0u) << run.out;
        }
    }

    // Starts that fail: the id taken for them is free again.
    const std::set<std::string> before = directories();
    const ChildRun dead = run_zib({"perch", "--new", "carol", "--detach", "--watch-pid", "0"});
    EXPECT_EQ(dead.status, 1);
    EXPECT_EQ(dead.out, "");
    EXPECT_EQ(dead.err,
              "zib: the process to watch (pid 0) is not running: the perch would end at once\n");
    const ChildRun bad = run_zib({"perch", "--new", "x/y", "--detach"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "zib: not a usable perch id prefix: x/y\n");
    const ChildRun nested = run_zib({"perch", "--new", "--parent", "alpha", "--detach"});
    EXPECT_EQ(nested.status, 2);
    EXPECT_EQ(nested.err,
              "zib: --new takes an id that names no parent, so --parent does not go with it\n");
    EXPECT_EQ(directories(), before);
}

// Where a process sleeps in a system call: its number as /proc/<pid>/syscall
// gives it; nothing while it runs or when the system does not say.
std::optional<long> system_call_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number) || number < 0) return std::nullopt;
    return number;
}

// Waits (bounded) until the process sleeps in poll. When the system does
// not tell, a second's grace, then true.
bool sleeps_in_poll(std::uint32_t pid) {
    bool told = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto call = system_call_of(pid)) {
            told = true;
#ifdef SYS_poll
            if (*call == SYS_poll) return true;
#endif
            if (*call == SYS_ppoll) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (told) return false;
    std::this_thread::sleep_for(1s);
    return true;
}

// A marker that is no file (a directory in its place, which no append can
// write) hides no mail: a reader that waits still wakes for a new message,
// queued by its sender or stored by the perch that is up.
TEST_F(Starts, AMarkerThatIsNoFileHidesNoMail) {
    struct Case {
        std::string id;
        bool up;
    };
    for (const Case& c : {Case{"queued-to", false}, Case{"stored-by", true}}) {
        SCOPED_TRACE(c.id);
        if (c.up) {
            ASSERT_TRUE(up({c.id}).is_object());
        }
        fs::create_directories(home_.zibery() / c.id / ".has-messages");
        auto reader =
            test::PipeChild::start(test::zib_program(), {"inbox", c.id, "--wait", "120", "--json"});
        ASSERT_TRUE(sleeps_in_poll(reader.pid()));
        const ChildRun sent = run_zib({"send", c.id, "hello", "--from", "x", "--json"});
        EXPECT_EQ(test::masked_ids(sent.out),
                  "{\"target\":\"" + c.id + "\",\"status\":\"" + (c.up ? "sent" : "queued") +
                      "\",\"queued\":" + (c.up ? "false" : "true") + ",\"message\":\"<id>\"}\n")
            << sent.err;
        // Well before its own time-out.
        ASSERT_EQ(reader.wait_exit(60s), 0) << reader.err_text();
        const auto out = reader.read_rest(10s);
        ASSERT_TRUE(out.has_value());
        const auto taken = test::json_of_text(*out);
        ASSERT_TRUE(taken.is_object()) << *out;
        EXPECT_EQ(taken["zib_id"], c.id);
        ASSERT_EQ(taken["messages"].size(), 1u) << *out;
        EXPECT_EQ(taken["messages"][0]["from"], "x");
        EXPECT_EQ(taken["messages"][0]["text"], "hello");
    }
}

// An id that looks like an option is a perch id after "--".
TEST_F(Starts, DoubleDashEndsThePerchOptions) {
    const auto started = up({"--", "-dash"});
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["zib_id"], "-dash");
    EXPECT_TRUE(fs::exists(home_.zibery() / "-dash" / "ready"));
}

}  // namespace
}  // namespace zib
