// zib stop against temporary homes with real processes: it returns once the
// perch's process has ended and its registry row is gone, so the perch can
// come up again at once; and it deletes no message nobody has read and
// nothing under a perch that still runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/fs_util.h"
#include "base/owner_lock.h"
#include "base/process.h"
#include "commands/outcomes.h"
#include "commands/stop.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/pipe_child.h"
#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::TempHome;
using testing::Contains;

Perch perch_at(const fs::path& zibery, const fs::path& dir) {
    Perch perch;
    perch.zibery = zibery;
    perch.dir = dir;
    return perch;
}

void queue_message(const fs::path& zibery, const fs::path& dir) {
    ASSERT_TRUE(spool_enqueue(perch_at(zibery, dir), "sender", "not read yet").is_ok());
}

std::int64_t pending(const fs::path& zibery, const fs::path& dir) {
    auto count = spool_pending_count(perch_at(zibery, dir));
    return count.is_ok() ? count.value() : -1;
}

StopOutcome stop_ok(const Home& home, std::optional<std::string_view> id, bool all) {
    auto r = stop_result(home, id, all);
    EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error().message : "");
    return r.is_ok() ? r.value() : StopOutcome{};
}

// ---- unread mail and running nested perches ---------------------------

// Directories that stop deletes (no valid record, or a working one): what
// holds unread mail stays, soft-cleaned; the rest goes as it always did.
TEST(StopKeepsMail, WhereTheDirectoryWouldGo) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& zibery)> setup;              // of the perch "w"
        std::vector<std::pair<std::string, std::int64_t>> kept_spools;  // dir below the zibery
        std::vector<std::string> kept;                                  // below the zibery
        std::vector<std::string> gone;
        std::optional<std::string> notice;  // among the notices of both stops
    };
    const std::string dead = std::to_string(test::reaped_pid());
    const auto working = [&](const fs::path& z) {
        test::write_perch_record(z / "w", "working", dead);
    };
    const Case cases[] = {
        {"working perch with an unread message",
         [&](const fs::path& z) {
             working(z);
             queue_message(z, z / "w");
         },
         {{"w", 1}},
         {"w/info.json"},
         {"w/ready", "w/poison", "w/inbox/1.msg"},
         "kept w: its spool holds 1 unread message(s)"},
        {"directory without a record, with two unread messages",
         [&](const fs::path& z) {
             queue_message(z, z / "w");
             queue_message(z, z / "w");
         },
         {{"w", 2}},
         {},
         {"w/ready", "w/poison", "w/inbox/1.msg"},
         "kept w: its spool holds 2 unread message(s)"},
        {"spool that cannot be read counts as holding mail",
         [&](const fs::path& z) { test::write_file(z / "w" / "spool.db", std::string(4096, 'z')); },
         {},
         {"w/spool.db"},
         {"w/ready", "w/poison", "w/inbox/1.msg"},
         "kept w: its spool could not be read"},
        {"nested perch with mail under a working one; its empty sibling goes",
         [&](const fs::path& z) {
             working(z);
             queue_message(z, z / "w" / "nested" / "w-w1");
             test::write_file(z / "w" / "nested" / "w-w1" / "ready", "");
             ASSERT_TRUE(open_spool(z, z / "w" / "nested" / "w-w2").is_ok());
         },
         {{"w/nested/w-w1", 1}},
         {"w/info.json"},
         {"w/ready", "w/nested/w-w1/ready", "w/nested/w-w2"},
         "kept w/nested/w-w1: its spool holds 1 unread message(s)"},
        {"working perch whose spool is empty goes whole",
         [&](const fs::path& z) {
             working(z);
             ASSERT_TRUE(open_spool(z, z / "w").is_ok());
         },
         {},
         {},
         {"w"},
         std::nullopt},
        {"working perch whose every message was read goes whole",
         [&](const fs::path& z) {
             working(z);
             queue_message(z, z / "w");
             test::sql_exec(z / "w" / "spool.db", "UPDATE messages SET delivered = 1");
         },
         {},
         {},
         {"w"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (all ? " (--all)" : ""));
            TempHome home;
            const fs::path z = home.zibery();
            fs::create_directories(z);
            c.setup(z);
            for (const char* marker : {"ready", "poison", "inbox/1.msg"}) {
                test::write_file(z / "w" / marker, "");
            }
            const StopOutcome outcome = stop_ok(home.home(), "w", all);
            EXPECT_THAT(outcome.stopped, Contains("w"));
            EXPECT_TRUE(outcome.still_running.empty());
            if (c.notice) {
                EXPECT_THAT(outcome.notices, Contains(*c.notice));
            } else {
                EXPECT_TRUE(outcome.notices.empty()) << outcome.notices.front();
            }
            for (const auto& [dir, count] : c.kept_spools) {
                EXPECT_EQ(pending(z, z / dir), count) << dir;
            }
            // Whatever stays takes appends at once: no spool is left closed.
            for (const char* dir : {"w", "w/nested/w-w1"}) {
                const fs::path spool = z / dir / "spool.db";
                if (!fs::is_regular_file(spool) ||
                    !test::read_file(spool).starts_with("SQLite format 3")) {
                    continue;
                }
                EXPECT_EQ(test::sql_value(spool, "SELECT COUNT(*) FROM closing"), "0") << dir;
            }
            for (const std::string& rel : c.kept) EXPECT_TRUE(path_exists(z / rel)) << rel;
            for (const std::string& rel : c.gone) EXPECT_FALSE(path_exists(z / rel)) << rel;
        }
    }
}

// What a removal that ended early left in the removal bin goes with the
// next stop --all, unless it holds mail; a directory moved there lately
// may be in the hands of a removal at work and stays.
TEST(StopKeepsMail, ARemovalLeftUnfinishedIsFinished) {
    struct Case {
        const char* label;
        bool with_mail;
        bool old;
        bool stays;
    };
    for (const Case& c : {Case{"empty", false, true, false}, Case{"holding mail", true, true, true},
                          Case{"just moved", false, false, true}}) {
        SCOPED_TRACE(c.label);
        TempHome home;
        const fs::path z = home.zibery();
        const fs::path moved = z / ".removing" / "0123abcd";
        fs::create_directories(z);
        if (c.with_mail) {
            queue_message(z, moved);
        } else {
            ASSERT_TRUE(open_spool(z, moved).is_ok());
        }
        if (c.old) {
            fs::last_write_time(moved, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        const StopOutcome outcome = stop_ok(home.home(), std::nullopt, true);
        // The bin is no perch.
        EXPECT_TRUE(outcome.stopped.empty());
        EXPECT_EQ(path_exists(moved), c.stays);
        if (c.with_mail) {
            EXPECT_EQ(outcome.notices,
                      std::vector<std::string>{"kept .removing/0123abcd: its spool holds 1 unread "
                                               "message(s)"});
            EXPECT_EQ(pending(z, moved), 1);
        } else {
            EXPECT_TRUE(outcome.notices.empty());
        }
    }
}

// A perch still running in "nested" keeps its directory, whatever becomes
// of its host's, and is not signalled: it is not the perch being stopped.
TEST(StopKeepsMail, ANestedPerchThatStillRunsIsLeftAlone) {
    const std::string dead = std::to_string(test::reaped_pid());
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> hosts = {
        {"working host", [&](const fs::path& h) { test::write_perch_record(h, "working", dead); }},
        {"host without a record", [](const fs::path& h) { fs::create_directories(h); }},
    };
    for (const auto& [label, make_host] : hosts) {
        SCOPED_TRACE(label);
        TempHome home;
        test::SleepingChild worker;
        const fs::path host = home.zibery() / "alpha";
        const fs::path nested = host / "nested" / "alpha-w1";
        make_host(host);
        test::write_file(host / "ready", "");
        test::write_perch_record(nested, "working", std::to_string(worker.pid()));
        test::write_file(nested / "ready", "");
        ASSERT_TRUE(open_spool(home.zibery(), nested).is_ok());

        const StopOutcome outcome = stop_ok(home.home(), "alpha", false);
        EXPECT_EQ(outcome.stopped, std::vector<std::string>{"alpha"});
        EXPECT_EQ(outcome.notices,
                  std::vector<std::string>{"kept alpha/nested/alpha-w1: its process " +
                                           std::to_string(worker.pid()) + " still runs"});
        EXPECT_TRUE(is_pid_alive(worker.pid()));
        for (const char* kept : {"info.json", "ready", "spool.db"}) {
            EXPECT_TRUE(fs::exists(nested / kept)) << kept;
        }
        EXPECT_FALSE(fs::exists(host / "ready"));
    }
}

// ---- the process and its registry row ---------------------------------

// When stop returns, the recorded process has ended (a child of this test
// that has not been reaped yet counts as ended) and its row is gone; rows of
// other ids stay, and one held by a process that was not stopped is named.
TEST(StopEndsTheProcess, AndItsRegistryRowGoesWithIt) {
    TempHome home;
    const fs::path z = home.zibery();
    fs::create_directories(z / "alpha");
    test::SleepingChild alpha({.lock = z / "alpha" / names::perch_lock});
    test::write_perch_record(z / "alpha", "listener", std::to_string(alpha.pid()));
    test::insert_registry_row(z, "alpha", "127.0.0.1:1", alpha.pid());
    // Two perch directories without a record: one whose row names a process
    // that has ended, one whose row names a running process it cannot be
    // told is its own.
    fs::create_directories(z / "ghost");
    test::insert_registry_row(z, "ghost", "127.0.0.1:2", test::reaped_pid());
    fs::create_directories(z / "other");
    test::insert_registry_row(z, "other", "127.0.0.1:3", test::own_pid());

    EXPECT_EQ(stop_ok(home.home(), "alpha", false), (StopOutcome{{"alpha"}, StopMode::Single}));
    EXPECT_TRUE(has_pid_ended(alpha.pid()));
    EXPECT_EQ(test::registry_rows(z, "alpha"), 0);
    EXPECT_EQ(test::registry_rows(z, "ghost"), 1);
    EXPECT_TRUE(alpha.wait_killed(5000));

    EXPECT_EQ(stop_ok(home.home(), "ghost", false), (StopOutcome{{"ghost"}, StopMode::Single}));
    EXPECT_EQ(test::registry_rows(z, "ghost"), 0);

    const StopOutcome other = stop_ok(home.home(), "other", false);
    EXPECT_EQ(other.stopped, std::vector<std::string>{"other"});
    EXPECT_EQ(other.notices, std::vector<std::string>{
                                 "other is still registered by the running process " +
                                 std::to_string(test::own_pid()) + ", which was not stopped"});
    EXPECT_EQ(test::registry_rows(z, "other"), 1);
}

TEST(StopEndsTheProcess, AllOfThemAndTheirRowsWithStopAll) {
    TempHome home;
    const fs::path z = home.zibery();
    fs::create_directories(z / "a" / "nested" / "a-psyche");
    test::SleepingChild a({.lock = z / "a" / names::perch_lock});
    test::SleepingChild nested({.lock = z / "a" / "nested" / "a-psyche" / names::perch_lock});
    test::write_perch_record(z / "a", "listener", std::to_string(a.pid()));
    test::write_perch_record(z / "a" / "nested" / "a-psyche", "psyche",
                             std::to_string(nested.pid()));
    test::insert_registry_row(z, "a", "127.0.0.1:1", a.pid());
    test::insert_registry_row(z, "a-psyche", "127.0.0.1:2", nested.pid());
    test::insert_registry_row(z, "ghost", "127.0.0.1:3", test::reaped_pid());

    const StopOutcome outcome = stop_ok(home.home(), std::nullopt, true);
    EXPECT_EQ(outcome, (StopOutcome{{"a", "a-psyche"}, StopMode::All}));
    EXPECT_TRUE(has_pid_ended(a.pid()));
    EXPECT_TRUE(has_pid_ended(nested.pid()));
    for (const char* id : {"a", "a-psyche", "ghost"}) {
        EXPECT_EQ(test::registry_rows(z, id), 0) << id;
    }
}

TEST(StopEndsTheProcess, AHomeWithoutARegistryGetsNone) {
    TempHome home;
    test::write_perch_record(home.zibery() / "alpha", "listener");
    stop_ok(home.home(), "alpha", false);
    stop_ok(home.home(), std::nullopt, true);
    EXPECT_FALSE(path_exists(home.zibery() / ".registry"));
}

// ---- the command line, with perches brought up for real ----------------

// Every perch still up when the test ends (also on a failure path) goes.
struct StopEverythingAtTheEnd {
    ~StopEverythingAtTheEnd() { (void)test::run_zib({"stop", "--all"}); }
};

std::uint32_t detached_perch(const std::string& id) {
    const test::ChildRun up = test::run_zib({"perch", id, "--detach", "--json"});
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    const auto json = nlohmann::json::parse(up.out, nullptr, false);
    if (!json.is_object() || !json.contains("pid")) {
        ADD_FAILURE() << "no pid in: " << up.out;
        return 0;
    }
    return json["pid"].get<std::uint32_t>();
}

TEST(StopCommandLine, APerchComesUpAgainRightAfterItsStop) {
    TempHome home;
    StopEverythingAtTheEnd cleanup;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint32_t pid = detached_perch("r");
        const test::ChildRun stop = test::run_zib({"stop", "r"});
        EXPECT_EQ(stop.status, 0);
        EXPECT_EQ(stop.out, "stopped r\n");
        EXPECT_EQ(stop.err, "");
        EXPECT_TRUE(has_pid_ended(pid));
        EXPECT_EQ(test::registry_rows(home.zibery(), "r"), 0);
    }

    const std::uint32_t r = detached_perch("r");
    const std::uint32_t s = detached_perch("s");
    const test::ChildRun all = test::run_zib({"stop", "--all", "--json"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    for (const auto& [id, pid] : {std::pair{"r", r}, std::pair{"s", s}}) {
        EXPECT_TRUE(has_pid_ended(pid)) << id;
        EXPECT_EQ(test::registry_rows(home.zibery(), id), 0) << id;
    }
    detached_perch("r");
    detached_perch("s");
}

// A perch brought up for real holds its lock from its start to its end,
// whatever it serves meanwhile, and so does the perch zib mcp serves in its
// own process: a stop proves each one by it and ends it.
TEST(StopCommandLine, ARealPerchHoldsItsLockUntilItIsStopped) {
    TempHome home;
    StopEverythingAtTheEnd cleanup;
    const fs::path lock = home.zibery() / "r" / names::perch_lock;
    const std::uint32_t pid = detached_perch("r");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"send", "r", "hello", "--from", "x"},
                                               {"inbox", "r"},
                                               {"send", "r", "again"},
                                               {"list"},
                                               {"doctor", "--fix"}}) {
        (void)test::run_zib(args);
    }
    const auto holder = find_lock_holder(home.zibery(), lock);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid(), pid);

    const test::ChildRun stop = test::run_zib({"stop", "r"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "stopped r\n");
    EXPECT_TRUE(holder->ended());
    EXPECT_FALSE(find_lock_holder(home.zibery(), lock).has_value());
}

TEST(StopCommandLine, TheMcpServersPerchHoldsItsLockUntilItIsStopped) {
    TempHome home;
    const std::chrono::seconds wait{30};
    test::PipeChild server =
        test::PipeChild::start(test::zib_program(), {"mcp", "--id", "m"}, {{"ZIB", std::nullopt}});
    ASSERT_TRUE(server.write(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"));
    ASSERT_TRUE(server.read_line(wait)) << server.err_text();
    // The tools run in the server's process, beside its perch.
    const char* calls[] = {
        R"("whoami","arguments":{})",
        R"("list","arguments":{})",
        R"("send","arguments":{"to":"m","text":"hello"})",
        R"("inbox","arguments":{})",
        R"("log","arguments":{})",
    };
    int id = 0;
    for (const char* call : calls) {
        ASSERT_TRUE(server.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                                 R"(,"method":"tools/call","params":{"name":)" + call + "}}\n"));
        ASSERT_TRUE(server.read_line(wait)) << call << ": " << server.err_text();
    }
    const fs::path lock = home.zibery() / "m" / names::perch_lock;
    const auto holder = find_lock_holder(home.zibery(), lock);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid(), server.pid());

    const test::ChildRun stop = test::run_zib({"stop", "m"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "stopped m\n");
    EXPECT_EQ(server.wait_exit(wait), std::optional<int>(0)) << server.err_text();
    EXPECT_FALSE(find_lock_holder(home.zibery(), lock).has_value());
}

// The notices go to standard error; standard output keeps its exact form.
TEST(StopCommandLine, WhatWasKeptIsSaidOnStandardError) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"stop", "w"}, "stopped w\n"},
        {{"stop", "w", "--json"}, "{\"stopped\":[\"w\"],\"mode\":\"single\"}\n"},
        {{"stop", "--all"}, "stopped 1 perch: w\n"},
        {{"stop", "--all", "--json"}, "{\"stopped\":[\"w\"],\"mode\":\"all\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempHome home;
        test::ScopedEnv no_colour("NO_COLOR", "1");
        test::write_perch_record(home.zibery() / "w", "working",
                                 std::to_string(test::reaped_pid()));
        queue_message(home.zibery(), home.zibery() / "w");
        const test::ChildRun run = test::run_zib(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "kept w: its spool holds 1 unread message(s)\n");
        EXPECT_EQ(pending(home.zibery(), home.zibery() / "w"), 1);
    }
}

// ---- what stop will not signal ----------------------------------------------

// A record that names a running process which is not proven the perch's (it
// does not hold the perch's lock, or the lock's holder is not the process
// the record names): the process is not signalled, whether it would end on
// the request or only when killed, and nothing of the perch is cleaned,
// for one perch as for all; the others are stopped as ever. Once the
// process has been ended by hand, stop cleans the leftover.
TEST(StopSignalsOnlyTheLockHolder, AnyOtherProcessIsLeftRunningWithItsPerch) {
    struct Case {
        const char* what;
        bool with_start_time;   // the record names the child with its start time
        bool names_dead_pid;    // the record names a pid that has ended instead
        bool other_holds_lock;  // another child holds alpha's lock
    };
    const Case cases[] = {
        {"pid alone", false, false, false},
        {"pid with its real start time", true, false, false},
        {"pid alive but not the lock's holder", true, false, true},
        {"lock held by a process the record does not name", true, true, true},
    };
    const struct {
        std::vector<std::string> args;
        std::string out;
    } commands[] = {
        {{"stop", "alpha"}, ""},
        {{"stop", "alpha", "--json"}, "{\"stopped\":[],\"mode\":\"single\"}\n"},
        {{"stop", "--all"}, "stopped 1 perch: beta\n"},
    };
    for (const Case& c : cases) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(c.what) + ": " + testing::PrintToString(command.args));
            TempHome home;
            test::ScopedEnv no_colour("NO_COLOR", "1");
            const fs::path z = home.zibery();
            const fs::path alpha = z / "alpha";
            fs::create_directories(alpha);
            test::SleepingChild stranger({.ignore_end_request = true});
            std::optional<test::SleepingChild> holder;
            if (c.other_holds_lock) {
                holder.emplace(test::SleeperSetup{.lock = alpha / names::perch_lock,
                                                  .ignore_end_request = true});
            }
            const std::uint32_t named = c.names_dead_pid ? test::reaped_pid() : stranger.pid();
            test::write_identified_record(
                alpha, "listener",
                {named, c.with_start_time ? process_start_time(named) : std::nullopt});
            test::write_file(alpha / "ready", "");
            test::insert_registry_row(z, "alpha", "127.0.0.1:1", named);
            // A leftover beside it, which stop --all cleans.
            test::write_perch_record(z / "beta", "listener", std::to_string(test::reaped_pid()));
            test::write_file(z / "beta" / "ready", "");

            const test::ChildRun run = test::run_zib(command.args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, command.out);
            const std::string why =
                c.names_dead_pid ? "process " + std::to_string(holder->pid()) +
                                       " holds the perch's lock but its record does not name it"
                                 : "process " + std::to_string(named) +
                                       " that its record names does not hold the perch's lock";
            EXPECT_EQ(run.err,
                      "alpha: " + why + "; it was not signalled and nothing was cleaned\n");
            EXPECT_FALSE(has_pid_ended(stranger.pid())) << "the stranger was signalled";
            if (holder) {
                EXPECT_FALSE(has_pid_ended(holder->pid())) << "the holder was signalled";
            }
            for (const char* kept : {"info.json", "ready"}) {
                EXPECT_TRUE(path_exists(alpha / kept)) << kept;
            }
            EXPECT_FALSE(path_exists(alpha / "poison"));
            const bool all = command.args[1] == "--all";
            // A row naming a process that has ended goes with --all, as ever.
            EXPECT_EQ(test::registry_rows(z, "alpha"), c.names_dead_pid && all ? 0 : 1);
            EXPECT_EQ(path_exists(z / "beta" / "ready"), !all);
        }
    }

    // Its process ended by hand, the perch is a leftover that stop cleans.
    TempHome home;
    std::uint32_t pid = 0;
    {
        test::SleepingChild stranger({.ignore_end_request = true});
        pid = stranger.pid();
        test::write_identified_record(home.zibery() / "alpha", "listener",
                                      {pid, process_start_time(pid)});
        test::write_file(home.zibery() / "alpha" / "ready", "");
        EXPECT_EQ(test::run_zib({"stop", "alpha"}).status, 1);
    }
    ASSERT_FALSE(is_pid_alive(pid));
    const test::ChildRun again = test::run_zib({"stop", "alpha"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "stopped alpha\n");
    EXPECT_FALSE(path_exists(home.zibery() / "alpha" / "ready"));
}

// A perch brought up for real is stopped beside one whose process is not
// proven: the real one ends and is cleaned, the other is left as it is.
TEST(StopSignalsOnlyTheLockHolder, StopAllGoesOnWithTheOthers) {
    TempHome home;
    StopEverythingAtTheEnd cleanup;
    test::ScopedEnv no_colour("NO_COLOR", "1");
    const std::uint32_t gamma = detached_perch("gamma");
    test::SleepingChild stranger({.ignore_end_request = true});
    const fs::path alpha = home.zibery() / "alpha";
    test::write_identified_record(alpha, "listener",
                                  {stranger.pid(), process_start_time(stranger.pid())});
    test::write_file(alpha / "ready", "");

    const test::ChildRun all = test::run_zib({"stop", "--all"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.out, "stopped 1 perch: gamma\n");
    EXPECT_EQ(all.err, "alpha: process " + std::to_string(stranger.pid()) +
                           " that its record names does not hold the perch's lock; it was not "
                           "signalled and nothing was cleaned\n");
    EXPECT_TRUE(has_pid_ended(gamma));
    EXPECT_EQ(test::registry_rows(home.zibery(), "gamma"), 0);
    EXPECT_FALSE(path_exists(home.zibery() / "gamma" / "ready"));
    EXPECT_FALSE(has_pid_ended(stranger.pid()));
    EXPECT_TRUE(path_exists(alpha / "ready"));
}

// ---- the probes stop waits with -----------------------------------------

TEST(StopProbes, AnEndRequestEndsAChildThatHasNotEndedYet) {
    test::SleepingChild child;
    EXPECT_FALSE(has_pid_ended(child.pid()));
    request_end_pid(child.pid());
    // Ended, not reaped yet: it has ended all the same, and it is left for
    // its parent to reap.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGTERM);
    EXPECT_TRUE(has_pid_ended(child.pid()));
    EXPECT_TRUE(child.wait_killed(5000));

    EXPECT_TRUE(has_pid_ended(test::reaped_pid()));
    EXPECT_TRUE(has_pid_ended(0));
    request_end_pid(0);  // signals nobody, not this process group
}

}  // namespace
}  // namespace zib
