// End-to-end runs of the zib command line in a temporary home.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/context.h"
#include "commands/doctor.h"
#include "commands/outcomes.h"
#include "support/home_env.h"
#include "support/perch_processes_posix.h"
#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ZibRun = test::ChildRun;

// Where a run's standard output goes.
enum class Output {
    File,        // a file, read back into ZibRun::out
    DiskFull,    // /dev/full: every write fails with ENOSPC
    ClosedPipe,  // a pipe whose reading end is closed before zib starts
};

// Runs zib with the arguments in the current environment. A run that has
// not ended after a minute is killed (status -1).
ZibRun run_zib_with(const std::vector<std::string>& args, Output output = Output::File) {
    test::Fd out;
    if (output == Output::DiskFull) {
        out = test::Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (!out.valid()) throw std::runtime_error("cannot open /dev/full");
    } else if (output == Output::ClosedPipe) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        ::close(ends[0]);
        out = test::Fd(ends[1]);
    }
    test::ChildSpec spec;
    spec.argv = {std::string(ZIB_BIN_DIR) + "/zib"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.out_fd = out.get();
    return test::run_child(spec);
}

ZibRun run_zib(const test::TempHome& home, const std::vector<std::string>& args,
               Output output = Output::File) {
    test::ScopedEnv qrv("QRV_HOME", home.root().string());
    return run_zib_with(args, output);
}

// With the message's id masked (test::masked_ids).
const std::string kQueuedForAlpha =
    "queued for alpha [<short id>] (not online, or it did not take the message in time; it "
    "waits in its spool)\n";

TEST(Cli, JsonOutputsAreExactlyTheOutcomeText) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    test::ScopedEnv sender("ZIB", "from-env");

    ZibRun send = run_zib(home, {"send", "alpha", "hello", "there", "--json"});
    EXPECT_EQ(send.status, 0);
    EXPECT_EQ(
        test::masked_ids(send.out),
        "{\"target\":\"alpha\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n");
    EXPECT_EQ(test::spool_rows(home.zibery() / "alpha" / "spool.db"),
              (std::vector<std::pair<std::string, std::string>>{{"from-env", "hello there"}}));

    ZibRun nobody = run_zib(home, {"send", "ghost", "x", "--from", "me", "--json"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.out, "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n");

    ZibRun list = run_zib(home, {"list", "--json"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "{\"online\":[],\"offline\":[]}\n");

    ZibRun stop = run_zib(home, {"stop", "--all", "--json"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "{\"stopped\":[\"alpha\"],\"mode\":\"all\"}\n");
}

TEST(Cli, ExitStatusesTellOutcomeErrorAndUsageApart) {
    test::TempHome home;
    ZibRun no_id = run_zib(home, {"stop"});
    EXPECT_EQ(no_id.status, 1);
    EXPECT_EQ(no_id.out, "");
    EXPECT_EQ(no_id.err, "zib: stop requires an ID or --all\n");

    ZibRun bad_id = run_zib(home, {"stop", "..", "--json"});
    EXPECT_EQ(bad_id.status, 1);
    EXPECT_EQ(bad_id.out, "");
    EXPECT_EQ(bad_id.err, "zib: not a usable perch id: ..\n");

    EXPECT_EQ(run_zib(home, {"frobnicate"}).status, 2);
    EXPECT_EQ(run_zib(home, {"send", "only-target"}).status, 2);
    EXPECT_EQ(run_zib(home, {"list", "--bogus"}).status, 2);
    EXPECT_EQ(run_zib(home, {}).status, 2);
    EXPECT_EQ(run_zib(home, {"--help"}).status, 0);
    EXPECT_EQ(run_zib(home, {"--version"}).status, 0);
}

TEST(Cli, FatalHomeFailureExitsOneWithTheMessage) {
    test::TempHome home;
    test::write_file(home.root() / "zibery", "a plain file");
    test::TempDir tmp;
    test::write_file(tmp.path() / "f", "");
    test::ScopedEnv bad("QRV_HOME", (tmp.path() / "f" / "home").string());
    ZibRun run = run_zib_with({"list"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("zib: Failed to create QRV_HOME directory: ", 0), 0u) << run.err;
}

TEST(Cli, WithoutAnyHomeTheMessageNamesTheVariablesThatWouldServe) {
    test::CleanHomeEnv clean;
    for (const char* command : {"list", "doctor"}) {
        ZibRun run = run_zib_with({command, "--json"});
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_EQ(run.out, "") << command;
        EXPECT_EQ(run.err, "zib: no home directory: set QRV_HOME, XDG_DATA_HOME or HOME\n")
            << command;
    }
}

TEST(Cli, TextOutputForPeople) {
    test::TempHome home;
    test::write_perch_record(home.zibery() / "alpha", "listener", "1");
    test::ScopedEnv no_colour("NO_COLOR", "1");
    ZibRun list = run_zib(home, {"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("alpha"), std::string::npos);
    EXPECT_NE(list.out.find("0 online, 1 offline"), std::string::npos);
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
    ZibRun send = run_zib(home, {"send", "alpha", "hi"});
    EXPECT_EQ(test::masked_ids(send.out), kQueuedForAlpha);
}

// Every argument must be valid UTF-8, checked before anything is read or
// changed; the message shows the argument escaped.
TEST(Cli, ArgumentsThatAreNotUtf8AreRefusedBeforeAnything) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"send", "alpha", "h\xffi"}, "argument 3 is not valid Unicode text: h\\xffi"},
        {{"send", "alpha\xc3", "hi", "--json"}, "argument 2 is not valid Unicode text: alpha\\xc3"},
        // A surrogate code point, an overlong form and one above U+10FFFF.
        {{"stop", "--all", "\xed\xa0\x80"},
         "argument 3 is not valid Unicode text: \\xed\\xa0\\x80"},
        {{"stop", "--all", "--json", "--", "\xc0\xaf"},
         "argument 5 is not valid Unicode text: \\xc0\\xaf"},
        {{"--help", "\xf4\x90\x80\x80"},
         "argument 2 is not valid Unicode text: \\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        test::TempHome home;
        fs::create_directories(home.zibery() / "alpha");
        const ZibRun run = run_zib(home, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_EQ(run.err, "zib: " + c.message + "\n");
        // Nothing queued, nothing stopped.
        EXPECT_TRUE(fs::is_directory(home.zibery() / "alpha")) << c.message;
        EXPECT_FALSE(fs::exists(home.zibery() / "alpha" / "spool.db")) << c.message;
    }
}

// After "--" every argument is a word of the message (or the target when
// none came before), whatever it looks like; the option parser must not
// take "--json" or "--from" there, nor unpack a word in brackets anywhere.
TEST(Cli, DoubleDashEndsTheOptionsAnywhere) {
    struct Case {
        std::vector<std::string> args;
        std::string sender;
        std::string body;
    };
    const Case cases[] = {
        {{"send", "alpha", "--", "--from", "x"}, "from-env", "--from x"},
        {{"send", "--", "alpha", "--json"}, "from-env", "--json"},
        {{"send", "alpha", "hi", "--", "--json"}, "from-env", "hi --json"},
        {{"send", "--from", "me", "alpha", "--", "--", "-x"}, "me", "-- -x"},
        {{"send", "alpha", "[wip]", "[a,b]", "--", "[c]"}, "from-env", "[wip] [a,b] [c]"},
        {{"send", "alpha", "hi", "--from", "[me]"}, "[me]", "hi"},
    };
    test::ScopedEnv sender("ZIB", "from-env");
    for (const Case& c : cases) {
        test::TempHome home;
        fs::create_directories(home.zibery() / "alpha");
        const ZibRun run = run_zib(home, c.args);
        EXPECT_EQ(run.status, 0) << c.body << "\n" << run.err;
        EXPECT_EQ(test::masked_ids(run.out), kQueuedForAlpha) << c.body;
        EXPECT_EQ(test::spool_rows(home.zibery() / "alpha" / "spool.db"),
                  (std::vector<std::pair<std::string, std::string>>{{c.sender, c.body}}));
    }

    // "--" also ends the options of stop.
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    const ZibRun stop = run_zib(home, {"stop", "--json", "--", "alpha"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "{\"stopped\":[\"alpha\"],\"mode\":\"single\"}\n");
    EXPECT_FALSE(fs::exists(home.zibery() / "alpha"));

    // And those of inbox: an id that looks like an option.
    fs::create_directories(home.zibery() / "-dash");
    const ZibRun inbox = run_zib(home, {"inbox", "--json", "--", "-dash"});
    EXPECT_EQ(inbox.status, 0) << inbox.err;
    EXPECT_EQ(inbox.out, "{\"zib_id\":\"-dash\",\"messages\":[]}\n");
}

TEST(Cli, DoubleDashKeepsTheUsageRules) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"send", "alpha", "--"}, "words is required"},
        {{"send", "--"}, "target is required"},
        {{"stop", "--all", "--", "alpha"}, "id excludes --all"},
        {{"stop", "alpha", "--", "beta"}, "The following argument was not expected: beta"},
        {{"list", "--", "a", "b"}, "The following arguments were not expected: a b"},
        {{"perch", "--"}, "id is required"},
        {{"perch", "--json"}, "id is required"},
        {{"perch", "alpha", "--", "beta"}, "The following argument was not expected: beta"},
        {{"perch", "--new", "x", "--", "y"}, "The following argument was not expected: y"},
        {{"inbox", "alpha", "--", "beta"}, "The following argument was not expected: beta"},
        {{"--", "stop", "alpha"}, "A subcommand is required"},
    };
    for (const Case& c : cases) {
        test::TempHome home;
        fs::create_directories(home.zibery() / "alpha");
        const ZibRun run = run_zib(home, c.args);
        EXPECT_EQ(run.status, 2) << c.first_line;
        EXPECT_EQ(run.out, "") << c.first_line;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "zib: " + c.first_line);
        EXPECT_TRUE(fs::is_directory(home.zibery() / "alpha")) << c.first_line;
        EXPECT_FALSE(fs::exists(home.zibery() / "alpha" / "spool.db")) << c.first_line;
    }
}

// send succeeds only when the message went out or waits in a spool; the
// outcome JSON is printed either way, the reason goes to standard error.
TEST(Cli, SendExitsOneWhenNothingWasSentOrQueued) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string no_ghost = "zib: no perch named ghost; nothing sent\n";
    const std::string empty = "zib: empty message; nothing sent to alpha\n";
    const std::string kAnonymous =
        "sent without a sender (no --from, and ZIB is not set): nobody can reply\n";
    const Case cases[] = {
        {{"send", "ghost", "x", "--json"},
         1,
         "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n",
         no_ghost},
        {{"send", "ghost", "x"}, 1, "", no_ghost},
        {{"send", "alpha", " ", "\t", "--json"},
         1,
         "{\"target\":\"alpha\",\"status\":\"empty_message\",\"queued\":false}\n",
         empty},
        {{"send", "alpha", " "}, 1, "", empty},
        {{"send", "gh\x1b[2Jost", "x"}, 1, "", "zib: no perch named gh\\x1b[2Jost; nothing sent\n"},
        // No sender at all: the message goes, and standard error says
        // nobody can reply.
        {{"send", "alpha", "hi", "--json"},
         0,
         "{\"target\":\"alpha\",\"status\":\"queued\",\"queued\":true,\"message\":\"<id>\"}\n",
         kAnonymous},
        {{"send", "alpha", "hi"}, 0, kQueuedForAlpha, kAnonymous},
        {{"send", "alpha", "hi", "--from", "beta"}, 0, kQueuedForAlpha, ""},
    };
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    test::ScopedEnv no_colour("NO_COLOR", "1");
    for (const Case& c : cases) {
        const ZibRun run = run_zib(home, c.args);
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(test::masked_ids(run.out), c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// A number of seconds must be one: "nan" passes a range check (it compares
// false with both ends) and would make a wait of a nonsense length.
TEST(Cli, SecondsMustBeFiniteAndWithinADay) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    fs::create_directories(home.zibery() / "beta");
    const std::vector<std::string> cases[] = {
        {"inbox", "alpha", "--wait", "nan"},
        {"inbox", "alpha", "--wait", "-nan"},
        {"inbox", "alpha", "--wait", "inf"},
        {"inbox", "alpha", "--wait", "-1"},
        {"inbox", "alpha", "--wait", "86401"},
        {"inbox", "alpha", "--wait", "soon"},
        {"ring", "alpha", "x", "--from", "beta", "--timeout", "nan"},
        {"ring", "alpha", "x", "--from", "beta", "--timeout", "-inf"},
        {"ring", "alpha", "x", "--from", "beta", "--timeout", "1e300"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ZibRun run = run_zib(home, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(args.back()), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(home.zibery() / "alpha" / "spool.db"));
    }
    // The ends of the range are numbers of seconds too.
    const ZibRun none = run_zib(home, {"inbox", "alpha", "--wait", "0", "--json"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "{\"zib_id\":\"alpha\",\"messages\":[]}\n");
}

// The reply to a ring comes to the sender's own spool: a sender without a
// perch is refused before anything is sent or made. A perch may ring
// itself, but its own message, which comes back to it, is no reply: the
// ring times out and the message waits in its inbox.
TEST(Cli, ARingToOneselfTimesOutAndOneWithoutAPerchToTakeTheReplyIsRefused) {
    test::TempHome home;
    const test::AdoptedPerches adopted;
    test::PerchProcesses perches;
    std::string why;
    ASSERT_TRUE(perches.up("x", &why)) << why;

    const ZibRun ghost =
        run_zib(home, {"ring", "x", "hello", "--from", "ghost", "--timeout", "5", "--json"});
    EXPECT_EQ(ghost.status, 1);
    EXPECT_EQ(ghost.out, "");
    EXPECT_EQ(ghost.err,
              "zib: no perch named ghost to take the reply (zib perch ghost brings one up)\n");
    EXPECT_FALSE(fs::exists(home.zibery() / "ghost"));

    const ZibRun self = run_zib(home, {"ring", "x", "hello", "--from", "x", "--timeout", "1"});
    EXPECT_EQ(self.status, 1);
    EXPECT_EQ(self.out, "");
    EXPECT_EQ(test::masked_ids(self.err),
              "zib: no reply from x within 1 s (the message <short id> was delivered)\n");
    // Its own message, and nothing from the refused ring.
    EXPECT_EQ(test::inbox_once("x", 10),
              (std::optional<std::vector<test::TakenMessage>>{{{"x", "hello"}}}));
}

// Every error the command line prints begins with "zib: ", whoever found
// it: the option parser, an operation (a usage error too), the perch
// command, the home.
TEST(Cli, EveryErrorBeginsWithTheOnePrefix) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;
    };
    const Case cases[] = {
        {{"frobnicate"}, 2, "zib: A subcommand is required"},
        {{"send", "alpha"}, 2, "zib: words is required"},
        {{"list", "--bogus"}, 2, "zib: The following argument was not expected: --bogus"},
        {{"inbox", "--wait", "soon"},
         2,
         "zib: --wait: Value soon is not a number of seconds from 0 to 86400"},
        {{"inbox"}, 2, "zib: give a perch id or set ZIB"},
        {{"reply", "8d41e0c2", "yes"},
         2,
         "zib: give --from or set ZIB (the reply comes from that perch)"},
        {{"ring", "alpha", "hi"}, 2, "zib: give --from or set ZIB (the reply comes to that perch)"},
        {{"doing", "busy"}, 2, "zib: give --from or set ZIB (the status belongs to that perch)"},
        {{"receipt", "5be7"}, 1, "zib: not a message id: 5be7"},
        {{"perch", "x", "--env"}, 2, "zib: --env needs --detach"},
        {{"perch", "--new", "--parent", "alpha"},
         2,
         "zib: --new takes an id that names no parent, so --parent does not go with it"},
        {{"perch", "a/b"}, 1, "zib: not a usable perch id: a/b"},
        {{"stop"}, 1, "zib: stop requires an ID or --all"},
        {{"log", "ghost"}, 1, "zib: no perch named ghost"},
        {{"log", "--ids", "--follow"}, 2, "zib: --follow excludes --ids"},
    };
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    test::ScopedEnv no_session("ZIB", std::nullopt);
    for (const Case& c : cases) {
        const ZibRun run = run_zib(home, c.args);
        EXPECT_EQ(run.status, c.status) << c.first_line;
        EXPECT_EQ(run.out, "") << c.first_line;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')).substr(0, c.first_line.size()),
                  c.first_line)
            << run.err;
    }
}

// A perch whose state says live but that is not up is no live perch, and
// the table says why; the JSON keeps its members as they are.
TEST(Cli, ListSaysWhyALivePerchIsNotLive) {
    test::TempHome home;
    test::write_perch_record(home.zibery() / "alpha", "live");
    test::write_perch_record(home.zibery() / "beta", "listener");
    test::write_file(home.zibery() / "gamma" / "ready", "");
    test::write_perch_record(home.zibery() / "gamma", "live", "\"up\"");
    test::ScopedEnv no_colour("NO_COLOR", "1");
    const ZibRun list = run_zib(home, {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "ID     STATE     ONLINE  LIVE          PENDING\n"
              "gamma  live      yes     yes           0\n"
              "alpha  live      no      no (offline)  0\n"
              "beta   listener  no      no            0\n"
              "1 online, 2 offline\n");
    const ZibRun json = run_zib(home, {"list", "--json"});
    EXPECT_NE(json.out.find(
                  R"({"id":"alpha","pending":0,"state":"live","online":false,"is_live":false})"),
              std::string::npos)
        << json.out;
}

// The ids the completion offers: each message's short id, one a line,
// oldest first, of the caller's perch (else every perch); a row whose key
// is not a message id (another program's, or a hostile one) is left out.
TEST(Cli, LogIdsListsTheShortIdsThatCanBeTypedBack) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    fs::create_directories(home.zibery() / "beta");
    std::vector<std::string> ids;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"send", "alpha", "one", "--from", "beta"},
          {"send", "beta", "two", "--from", "alpha"},
          {"send", "beta", "three", "--from", "gamma"},
          {"send", "alpha", "four", "--from", "beta"}}) {
        const ZibRun sent = run_zib(home, args);
        ASSERT_EQ(sent.status, 0) << sent.err;
        (void)test::masked_ids(sent.out, &ids);
    }
    ASSERT_EQ(ids.size(), 0u);  // the lines show short ids only
    const ZibRun all = run_zib(home, {"log", "--all", "--ids"});
    EXPECT_EQ(all.status, 0) << all.err;
    const std::vector<std::string> shown = test::lines_of(all.out);
    ASSERT_EQ(shown.size(), 4u) << all.out;
    for (const std::string& id : shown) EXPECT_EQ(test::masked_ids(id), "<short id>") << id;

    test::sql_exec(home.zibery() / "beta" / "spool.db",
                   "UPDATE messages SET message_key = '$(touch ran)0000000000000000000000' "
                   "WHERE body = 'three'");
    test::ScopedEnv session("ZIB", "beta");
    const ZibRun own = run_zib(home, {"log", "--ids"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, shown[0] + "\n" + shown[1] + "\n" + shown[3] + "\n");
}

// Every file and directory below the root, as paths relative to it.
std::set<std::string> tree_below(const fs::path& root) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found.insert(fs::relative(entry.path(), root).string());
    }
    return found;
}

// Reading makes nothing: list counts the mail of spools that are there,
// whatever perch positions it finds, and makes no perch directory (nor a
// spool) for any of them.
TEST(Cli, ListMakesNoPerchDirectory) {
    test::TempHome home;
    const fs::path z = home.zibery();
    // Positions whose names lead elsewhere, or to a perch without a spool.
    test::write_perch_record(z / "alpha" / "nested" / "kid", "listener", "\"up\"");
    test::write_perch_record(z / "alpha" / "nested" / "beta-w1", "listener", "\"up\"");
    test::write_perch_record(z / "alpha", "listener", "\"up\"");
    test::write_perch_record(z / "gamma", "listener");
    const std::set<std::string> before = tree_below(z);
    const std::vector<std::string> lists[] = {{"list"}, {"list", "--json"}, {"list", "--ids"}};
    for (const auto& args : lists) {
        const ZibRun run = run_zib(home, args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(tree_below(z), before) << args.back();
    }
}

// A spool that cannot be written cannot mark what it hands out as
// delivered: the reader prints nothing and fails, and the messages stay.
TEST(Cli, AReadOnlySpoolHandsNothingOut) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "m");
    ASSERT_EQ(run_zib(home, {"send", "m", "hello", "--from", "x"}).status, 0);
    const fs::path spool = home.zibery() / "m" / "spool.db";
    // Byte 18 of the file's header is the version needed to write it: one
    // above every version makes the engine open it read-only, whoever runs.
    const auto set_write_version = [&](char version) {
        std::fstream file(spool, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(18);
        file.put(version);
    };
    set_write_version(3);
    for (int run_number = 0; run_number < 2; ++run_number) {
        const ZibRun run = run_zib(home, {"inbox", "m", "--json"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("zib: cannot read the spool of m: ", 0), 0u) << run.err;
    }
    set_write_version(2);
    const ZibRun taken = run_zib(home, {"inbox", "m", "--json"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_NE(taken.out.find("\"text\":\"hello\""), std::string::npos) << taken.out;
}

// Output that cannot be written is a failure, for every kind of output.
TEST(Cli, AFailedWriteOfStandardOutputExitsOne) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
    test::TempHome home;
    test::write_perch_record(home.zibery() / "alpha", "listener", "1");
    const std::vector<std::string> commands[] = {
        {"list", "--json"}, {"list"}, {"stop", "alpha"}, {"--help"}, {"--version"},
    };
    struct Target {
        Output output;
        int error;
    };
    for (const Target target :
         {Target{Output::DiskFull, ENOSPC}, Target{Output::ClosedPipe, EPIPE}}) {
        for (const auto& args : commands) {
            const ZibRun run = run_zib(home, args, target.output);
            EXPECT_EQ(run.status, 1) << args[0] << " " << target.error;
            EXPECT_EQ(run.err, std::string("zib: cannot write standard output: ") +
                                   std::strerror(target.error) + "\n")
                << args[0];
        }
    }
}

// Names from the file system reach a terminal escaped; the JSON keeps them.
TEST(Cli, ControlCharactersInNamesAreShownEscaped) {
    test::TempHome home;
    const std::string id = "evil\x1b[31m";
    const std::string shown = "evil\\x1b[31m";
    test::write_file(home.zibery() / id / "info.json",
                     R"({"zib_id":"evil\u001b[31m","started":"2026-01-01T00:00:00Z","mode":"m",)"
                     R"("pid":1,"session_id":"s","state":"listener"})");
    test::ScopedEnv no_colour("NO_COLOR", "1");

    const ZibRun list = run_zib(home, {"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
    // The columns are as wide as the escaped name.
    const std::vector<std::string> lines = test::lines_of(list.out);
    ASSERT_EQ(lines.size(), 3u) << list.out;
    EXPECT_EQ(lines[0].rfind("ID" + std::string(shown.size() - 2, ' ') + "  STATE ", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind(shown + "  listener  no ", 0), 0u) << lines[1];

    const ZibRun json = run_zib(home, {"list", "--json"});
    EXPECT_NE(json.out.find(R"("id":"evil\u001b[31m")"), std::string::npos) << json.out;

    // Messages for people: a usage error quoting an argument, a command's
    // error quoting an id.
    const ZibRun usage = run_zib(home, {"list", "\x1b[2J"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.rfind("zib: The following argument was not expected: \\x1b[2J\n", 0), 0u)
        << usage.err;
    const ZibRun bad_id = run_zib(home, {"stop", "a/\x1b[2J"});
    EXPECT_EQ(bad_id.status, 1);
    EXPECT_EQ(bad_id.err, "zib: not a usable perch id: a/\\x1b[2J\n");

    // A stop that did not finish left its marker: this stop cleans it.
    test::write_file(home.zibery() / id / "poison", "");
    const ZibRun stop = run_zib(home, {"stop", "--all"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "stopped 1 perch: " + shown + "\n");
}

// A home whose layout is complete, run with a stand-in git that only
// answers (so the tracked repository is "not yet initialized") or with no
// git at all (a failing row).
class CliDoctor : public ::testing::Test {
  protected:
    void SetUp() override { test::make_home_layout(home_.root()); }
    test::TempHome home_;
    test::ScriptedGit git_{"exit 0"};
    test::ScopedEnv zib_{"ZIB", "alpha"};
    test::ScopedEnv live_{"LIVE", "1"};
    test::ScopedEnv no_colour_{"NO_COLOR", "1"};
};

TEST_F(CliDoctor, JsonIsExactlyTheOutcomeText) {
    test::EmptyPath no_programs;
    ZibRun run = run_zib(home_, {"doctor", "--json"});
    const auto expected = to_json_text(doctor_result(zib::cli::command_line_context(), false));
    ASSERT_TRUE(expected.is_ok());
    EXPECT_EQ(run.out, expected.value() + "\n");
    EXPECT_NE(run.out.find("\"name\":\"tracked\",\"status\":\"fail\""), std::string::npos);
    EXPECT_EQ(run.status, 1);  // git is missing: one failed row
}

TEST_F(CliDoctor, TextLinesAndTotals) {
    test::EmptyPath no_programs;
    ZibRun run = run_zib(home_, {"doctor"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const DoctorOutcome outcome = doctor_result(zib::cli::command_line_context(), false);
    ASSERT_EQ(lines.size(), outcome.checks.size() + 1);
    EXPECT_EQ(lines.front().rfind("\u2714 qrv layout ", 0), 0u);
    for (std::size_t i = 0; i < outcome.checks.size(); ++i) {
        const DoctorCheck& check = outcome.checks[i];
        const std::string mark = check.status == "pass"   ? "\u2714 "
                                 : check.status == "warn" ? "! "
                                                          : "\u2716 ";
        EXPECT_EQ(lines[i].rfind(mark + check.name + " ", 0), 0u) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("  " + check.detail)) << lines[i];
    }
    EXPECT_EQ(lines.back(), std::to_string(outcome.pass_count) + " passed, " +
                                std::to_string(outcome.warn_count) + " warnings, 1 failed");
}

TEST_F(CliDoctor, NoFailedRowExitsZeroAndFixRepairs) {
    test::ScopedEnv path("PATH", git_.dir().string());
    const fs::path junk = home_.zibery() / "junk";
    fs::create_directories(junk);
    fs::last_write_time(junk, fs::file_time_type::clock::now() - std::chrono::hours(1));

    ZibRun look = run_zib(home_, {"doctor"});
    EXPECT_EQ(look.status, 0) << look.out;
    EXPECT_NE(look.out.find("! perch:junk"), std::string::npos) << look.out;
    EXPECT_NE(look.out.find(" 0 failed\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(junk));

    ZibRun fix = run_zib(home_, {"doctor", "--fix"});
    EXPECT_EQ(fix.status, 0);
    EXPECT_NE(fix.out.find("cleaned (top-level orphan removed)"), std::string::npos) << fix.out;
    EXPECT_NE(fix.err.find("CLEANED:junk"), std::string::npos) << fix.err;
    EXPECT_FALSE(fs::exists(junk));
}

// A home as an older zib made it, open to others: the doctor fails until
// --fix has made it private.
TEST_F(CliDoctor, AHomeOthersCanReachFailsUntilTheFixMakesItPrivate) {
    test::ScopedEnv path("PATH", git_.dir().string());
    fs::permissions(home_.root(), static_cast<fs::perms>(0755));
    fs::permissions(home_.zibery(), static_cast<fs::perms>(0755));
    const std::string h = home_.root().string();
    const ZibRun look = run_zib(home_, {"doctor"});
    EXPECT_EQ(look.status, 1);
    EXPECT_NE(look.out.find("\u2716 home privacy       others can reach: " + h + " (0755), " + h +
                            "/zibery (0755); run zib doctor --fix\n"),
              std::string::npos)
        << look.out;
    const ZibRun fix = run_zib(home_, {"doctor", "--fix"});
    EXPECT_EQ(fix.status, 0) << fix.out;
    EXPECT_NE(fix.out.find("\u2714 home privacy       made private: " + h + " (was 0755), " + h +
                           "/zibery (was 0755); only you can reach"),
              std::string::npos)
        << fix.out;
    EXPECT_EQ(run_zib(home_, {"doctor"}).status, 0);
    EXPECT_EQ(fs::status(home_.root()).permissions(), fs::perms::owner_all);
}

TEST_F(CliDoctor, RowNamesAreShownEscaped) {
    test::ScopedEnv path("PATH", git_.dir().string());
    const fs::path junk = home_.zibery() / "junk\x1b[31m";
    fs::create_directories(junk);
    fs::last_write_time(junk, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const ZibRun run = run_zib(home_, {"doctor"});
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("perch:junk\\x1b[31m "), std::string::npos) << run.out;
}

TEST(Cli, DoctorHomeFailureExitsOneWithTheMessage) {
    test::TempHome home;
    test::TempDir tmp;
    test::write_file(tmp.path() / "f", "");
    test::ScopedEnv bad("QRV_HOME", (tmp.path() / "f" / "home").string());
    ZibRun run = run_zib_with({"doctor", "--json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("zib: Failed to create QRV_HOME directory: ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace zib
