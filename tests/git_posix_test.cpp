// The git runner against small shell scripts placed first on the search
// path under the name "git" (or "hostname").

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli/env.h"
#include "home/git.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// True when this process has no child left, running or unreaped.
bool no_children_left() {
    // waitpid with WNOHANG gives 0 while some child still runs and a pid when it has just reaped
    // an exited one, so both results count as a child left. Just -1 with ECHILD means there is
    // none. A zombie found here is consumed by the check itself.
    int status = 0;
    errno = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// True when the process is gone or only a zombie waiting for its parent.
bool process_ended(pid_t pid) {
    // A missing stat file means the process has already been reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself hold spaces or brackets, so the last ')'
    // is the reliable anchor. In "123 (sleep) Z 1" it is at index 10 and the state letter at index
    // 12.
    const std::size_t close = line.rfind(')');
    // No ')' means nothing useful was read, as when the process vanishes between the open and the
    // read; that counts as ended too.
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Polls up to 200 times with 10 ms pauses, about two seconds in all. The processes looked at are
// grandchildren, so waitpid cannot be used on them, and a signal may take a moment to end them.
bool wait_until_ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (process_ended(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A missing, empty or non-numeric file gives nothing, and so does any number up to 1. TearDown
// hands the result to kill, where 0 would mean this process's own group, -1 every process it may
// signal, and 1 the init process.
std::optional<pid_t> read_pid_file(const fs::path& p) {
    std::ifstream in(p);
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Uses the steady clock, so a change of the system time during a test cannot distort the bounds
// checked on the result.
template <class F>
std::chrono::milliseconds time_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST(GitError, TextForms) {
    EXPECT_EQ((GitError{GitError::Kind::SpawnFailed, {}}.text()),
              "git: spawn failed (binary missing?)");
    EXPECT_EQ((GitError{GitError::Kind::TimedOut, {}}.text()), "git: timed out");
    // text() trims the payload at both ends, while the payload member itself keeps its white
    // space.
    EXPECT_EQ((GitError{GitError::Kind::NonzeroExit, " \tfatal: no\n\n"}.text()),
              "git: nonzero exit: fatal: no");
    // An empty payload still leaves the prefix with its trailing space.
    EXPECT_EQ((GitError{GitError::Kind::NonzeroExit, ""}.text()), "git: nonzero exit: ");
    EXPECT_EQ((GitError{GitError::Kind::Io, "Broken pipe"}.text()), "git: io error: Broken pipe");
}

TEST(GitRunner, MissingGitFailsAtOnceWithoutWaiting) {
    test::EmptyPath path;
    std::optional<Result<std::string, GitError>> run;
    // Starts with a value, so the nullopt expected below has to come from the call and not from
    // the initial state.
    std::optional<std::string> out = "unset";
    const auto elapsed = time_of([&] {
        run.emplace(run_git({"--version"}, std::nullopt, 10s));
        out = git_output_in("/", {"--version"}, 10s);
    });
    ASSERT_TRUE(run->is_err());
    EXPECT_EQ(run->error(), (GitError{GitError::Kind::SpawnFailed, {}}));
    EXPECT_EQ(run->error().text(), "git: spawn failed (binary missing?)");
    EXPECT_EQ(out, std::nullopt);
    // Both calls are timed together. With 10 s allowed for each, staying under 3 s shows that
    // neither waited for its deadline.
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(no_children_left());
}

// Scripts that keep git's output open past the deadline: by blocking, by
// leaving a child of their own behind holding the pipes (in the group, or
// escaped from it with setsid).
struct HangCase {
    // Serves as the test's suffix and is compared as text in SetUp, TearDown and the group check,
    // so renaming a case means changing those comparisons too.
    const char* name;
    // Shell text placed after the PIDFILE assignment that SetUp writes, so it can refer to
    // "$PIDFILE".
    const char* body;
    // GoogleTest finds this by argument lookup and shows the case name in its messages instead of
    // the raw bytes of the struct.
    friend void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }
};

class GitHang : public ::testing::TestWithParam<HangCase> {
  protected:
    // Skipping here keeps the test body from running, but TearDown still runs; the pid file is
    // then absent and nothing is signalled.
    void SetUp() override {
        if (std::string(GetParam().name) == "escaped_grandchild" &&
            ::access("/usr/bin/setsid", X_OK) != 0 && ::access("/bin/setsid", X_OK) != 0)
            GTEST_SKIP() << "setsid is not installed";
        // The path is put in single quotes so that spaces in it do not split the assignment. The
        // new script takes the place of the trivial one given to the constructor.
        fake_.script("git", "PIDFILE='" + (fake_.dir() / "grandchild.pid").string() + "'\n" +
                                GetParam().body);
    }
    // Without this the escaped sleep would run on for up to 30 seconds after its test.
    void TearDown() override {
        // A grandchild outside the child's group is not the runner's to end.
        if (auto pid = read_pid_file(fake_.dir() / "grandchild.pid");
            pid && std::string(GetParam().name) == "escaped_grandchild")
            ::kill(*pid, SIGKILL);
    }
    // Built before SetUp runs, because the pid file's path is taken from its directory.
    test::ScriptedGit fake_{"exit 0"};
};

TEST_P(GitHang, RunGitEndsAfterTheDeadlineWithTimedOut) {
    std::optional<Result<std::string, GitError>> run;
    const auto elapsed = time_of([&] { run.emplace(run_git({"fetch"}, std::nullopt, 500ms)); });
    ASSERT_TRUE(run->is_err());
    // Two of the scripts exit 0 at once, yet a timeout is still expected: their sleep holds the
    // write ends of the pipes, so the end of the output does not arrive before the deadline.
    EXPECT_EQ(run->error().kind, GitError::Kind::TimedOut);
    EXPECT_EQ(run->error().text(), "git: timed out");
    // The lower bound leaves 50 ms of slack under the 500 ms deadline. The upper bound is far
    // below the 30 s sleep, so a run that merely waited for the script to finish would fail.
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 3s);
    // Counts direct children. An orphaned sleep has been handed to another parent, so it does not
    // disturb this check.
    EXPECT_TRUE(no_children_left());
    if (std::string(GetParam().name) == "grandchild_in_group") {
        // The script writes the pid before its own sleep begins, so the file should be there once
        // the deadline has passed.
        auto pid = read_pid_file(fake_.dir() / "grandchild.pid");
        ASSERT_TRUE(pid);
        // A zombie is accepted as ended, since reaping the orphan is up to whichever process
        // adopted it.
        EXPECT_TRUE(wait_until_ended(*pid)) << "the child's process group was not ended";
    }
}

TEST_P(GitHang, GitOutputInGivesNothingAfterTheDeadline) {
    std::optional<std::string> out = "unset";
    const auto elapsed = time_of([&] { out = git_output_in("/", {"ls-remote", "origin"}, 500ms); });
    // Nothing is returned for other failures as well, so it is the time bounds that tie this
    // result to the deadline.
    EXPECT_EQ(out, std::nullopt);
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(no_children_left());
}

// "exec" in the first case makes sleep the direct child, with no shell in between. In the others
// "$!" is the background process's pid; setsid started this way runs sleep in the same process, so
// the recorded pid stays valid. The last argument turns the case name into the test suffix, which
// may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scripts, GitHang,
    ::testing::Values(
        HangCase{"blocks", "exec sleep 30"},
        HangCase{"grandchild_in_group", "sleep 30 &\necho $! > \"$PIDFILE\"\nsleep 30"},
        HangCase{"grandchild_outlives_git", "sleep 30 &\necho $! > \"$PIDFILE\"\nexit 0"},
        HangCase{"escaped_grandchild", "setsid sleep 30 &\necho $! > \"$PIDFILE\"\nexit 0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GitRunner, NonzeroExitCarriesStandardErrorUntrimmed) {
    test::ScriptedGit fake("echo 'partial output'\necho 'fatal: not a git repository' >&2\nexit 1");
    auto run = run_git({"status"}, std::nullopt, 5s);
    ASSERT_TRUE(run.is_err());
    // What the script printed to standard output before failing is dropped, and the final newline
    // of standard error is kept. The trimming seen in the next check is done by text().
    EXPECT_EQ(run.error(),
              (GitError{GitError::Kind::NonzeroExit, "fatal: not a git repository\n"}));
    EXPECT_EQ(run.error().text(), "git: nonzero exit: fatal: not a git repository");
    EXPECT_EQ(git_output_in("/", {"status"}, 5s), std::nullopt);
    EXPECT_TRUE(no_children_left());
}

TEST(GitRunner, NonzeroExitDecodesStandardErrorLossily) {
    // The shell's printf turns \377 into the single byte 0xFF, which can never occur in UTF-8. It
    // is expected back as the three bytes EF BF BD, the replacement character.
    test::ScriptedGit fake("printf 'bad \\377 byte\\n' >&2\nexit 128");
    auto run = run_git({}, std::nullopt, 5s);
    ASSERT_TRUE(run.is_err());
    EXPECT_EQ(run.error().payload, "bad \xEF\xBF\xBD byte\n");
}

TEST(GitRunner, OutputDecodingAndTrimming) {
    struct Case {
        const char* printf_format;  // what the fake git prints
        // Set in every row, which is what lets the loop dereference it without a check.
        std::optional<std::string> run_git;
        // Nothing where strict decoding is expected to refuse the output: for "a\377b" run_git
        // substitutes the bad byte, but git_output_in returns no text at all.
        std::optional<std::string> git_output_in;
    };
    const Case cases[] = {
        {"  abc\\n", "abc", "abc"},
        {"   \\n\\t\\r\\n", "", ""},
        {"", "", ""},
        {"a\\377b\\n",
         "a\xEF\xBF\xBD"
         "b",
         std::nullopt},
        {"\\342\\200\\202h\\303\\251llo\\n\\n", "h\xC3\xA9llo",
         "h\xC3\xA9llo"},  // en space trimmed
        {"line 1\\nline 2\\n", "line 1\nline 2", "line 1\nline 2"},
    };
    for (const Case& c : cases) {
        // The format lands inside single quotes and is read by printf, so a row may not contain a
        // quote, and a percent sign would start a conversion. The warning on standard error must
        // neither fail the run nor show up in the value.
        test::ScriptedGit fake(std::string("printf '") + c.printf_format +
                               "'\necho 'warning: noise' >&2");
        auto run = run_git({"x"}, std::nullopt, 5s);
        // The streamed message is evaluated just when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(run.is_ok()) << c.printf_format << ": " << run.error().text();
        EXPECT_EQ(run.value(), *c.run_git) << c.printf_format;
        EXPECT_EQ(git_output_in("/", {"x"}, 5s), c.git_output_in) << c.printf_format;
    }
}

TEST(GitRunner, ArgumentsReachGitUnchanged) {
    // The brackets make the borders between arguments visible: an empty argument prints as [] and
    // "a b" stays in one pair.
    test::ScriptedGit fake("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    // Each of these would be split, expanded or unquoted if the call went through a shell.
    auto run = run_git({"a b", "*", "$HOME", "", "'q'", "\"d\"", "x\\y"}, std::nullopt, 5s);
    ASSERT_TRUE(run.is_ok());
    EXPECT_EQ(run.value(), "[a b][*][$HOME][]['q'][\"d\"][x\\y]");

    TempDir dir;
    // The directory is never created. The call still succeeds because it is handed over as the
    // argument of -C, which the fake git merely prints.
    EXPECT_EQ(
        git_output_in(dir.path() / "with space", {"config", "--get", "remote.origin.url"}, 5s),
        "[-C][" + (dir.path() / "with space").string() + "][config][--get][remote.origin.url]");
    EXPECT_EQ(git_output_in_default(dir.path(), {"rev-parse"}),
              "[-C][" + dir.path().string() + "][rev-parse]");
}

// The child's descriptors as "ls -l /proc/self/fd" shows them: number ->
// target.
std::map<int, std::string> parse_fd_listing(const std::string& listing) {
    // For a line ending in "64 5 -> pipe:[77]", the text between the last space before the arrow
    // and the arrow is "5", and what follows the arrow is the target, giving fds[5] = "pipe:[77]".
    std::map<int, std::string> fds;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t arrow = line.find(" -> ");
        // Skips lines without a link, such as the total that ls prints first.
        if (arrow == std::string::npos) continue;
        const std::size_t start = line.rfind(' ', arrow - 1);
        fds[std::stoi(line.substr(start + 1, arrow - start - 1))] = line.substr(arrow + 4);
    }
    return fds;
}

// Descriptors of this process that any child would inherit (not ours).
std::set<int> inheritable_fds_of_this_process() {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // A descriptor that has been closed since it was listed gives -1 here and is left out.
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

void expect_only_standard_streams(const std::map<int, std::string>& fds,
                                  const std::set<int>& inherited) {
    for (const auto& [fd, target] : fds) {
        // The caller checks 0 to 2 itself, and descriptors the test process was started with are
        // not the runner's leaks.
        if (fd <= 2 || inherited.count(fd)) continue;
        // ls's own handle on the directory it lists.
        if (target.rfind("/proc/", 0) == 0) continue;
        ADD_FAILURE() << "descriptor " << fd << " -> " << target << " leaked into the child";
    }
}

TEST(GitRunner, StandardStreamsFollowTheTableAndNothingElseLeaks) {
    test::ScriptedGit fake("exec ls -l /proc/self/fd");
    const std::set<int> inherited = inheritable_fds_of_this_process();

    auto run = run_git({}, std::nullopt, 5s);
    ASSERT_TRUE(run.is_ok()) << run.error().text();
    auto fds = parse_fd_listing(run.value());
    // Indexing adds an empty string for a number that is not listed, so a closed stream fails the
    // comparison instead of throwing.
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_THAT(fds[1], ::testing::StartsWith("pipe:"));
    EXPECT_THAT(fds[2], ::testing::StartsWith("pipe:"));
    // Distinct targets show that output and errors travel through separate pipes.
    EXPECT_NE(fds[1], fds[2]);
    expect_only_standard_streams(fds, inherited);

    // Passing input, even input the child never reads, must turn descriptor 0 from /dev/null into
    // a pipe.
    auto with_input = run_git({}, std::string("ignored"), 5s);
    ASSERT_TRUE(with_input.is_ok());
    fds = parse_fd_listing(with_input.value());
    EXPECT_THAT(fds[0], ::testing::StartsWith("pipe:"));
    expect_only_standard_streams(fds, inherited);

    // The script does not forward its arguments, so the added -C and directory never reach ls.
    auto out = git_output_in("/", {}, 5s);
    ASSERT_TRUE(out);
    fds = parse_fd_listing(*out);
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_THAT(fds[1], ::testing::StartsWith("pipe:"));
    EXPECT_EQ(fds[2], "/dev/null");
    expect_only_standard_streams(fds, inherited);
}

TEST(GitRunner, ChildRunsInAProcessGroupOfItsOwn) {
    // The fifth field of /proc/<pid>/stat is the process group.
    test::ScriptedGit fake("echo $$ $(cut -d' ' -f5 /proc/$$/stat)");
    auto run = run_git({}, std::nullopt, 5s);
    ASSERT_TRUE(run.is_ok()) << run.error().text();
    std::istringstream fields(run.value());
    long pid = 0, group = 0;
    ASSERT_TRUE(fields >> pid >> group) << run.value();
    // A group id equal to the pid makes the child the leader, so a signal to that group reaches
    // its descendants that stayed in it.
    EXPECT_EQ(group, pid);
    // Signalling the child's group must not hit the test process as well.
    EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

TEST(GitRunner, LargeInputIsFedWhileTheOutputIsDrained) {
    test::ScriptedGit fake("exec cat");
    // Far more than a pipe holds in both directions: feeding without
    // draining would stall until the deadline.
    const std::string input(4 * 1024 * 1024, 'x');
    auto run = run_git({"hash-object", "--stdin"}, input, 20s);
    ASSERT_TRUE(run.is_ok()) << run.error().text();
    EXPECT_EQ(run.value().size(), input.size());
    // Compared through a bool so that a failure does not print megabytes of text.
    EXPECT_TRUE(run.value() == input);
}

TEST(GitRunner, ChildLeavingItsInputUnreadDoesNotRaiseSigpipe) {
    test::ScriptedGit fake("echo done");
    sigset_t before;
    // With a null new set the mask is just read and the first argument is ignored.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

    // The script exits without reading, and 1 MiB is more than a pipe normally holds, so the
    // writer meets a closed pipe. By default SIGPIPE would end the whole test program; here the
    // run must still succeed.
    auto run = run_git({}, std::string(1024 * 1024, 'y'), 5s);
    ASSERT_TRUE(run.is_ok()) << run.error().text();
    EXPECT_EQ(run.value(), "done");

    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE))
        << "signal mask not restored";
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    // Blocking the signal during the write is not enough by itself: one left pending would strike
    // as soon as it is unblocked.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
    EXPECT_TRUE(no_children_left());
}

TEST(GitRunner, ConcurrentCallsKeepTheirOwnChildren) {
    // The pause makes the four runs overlap, so a call that waited for just any child could
    // collect another call's.
    test::ScriptedGit fake("sleep 0.2\necho \"$1\"");
    // Sized before the threads start. Each thread writes its own element and the vector never
    // grows, so no lock is needed.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while threads are still
        // starting.
        threads.emplace_back([&results, i] {
            auto run = run_git({"call-" + std::to_string(i)}, std::nullopt, 10s);
            // An error's text goes into the slot, so the comparison after the joins shows what
            // went wrong.
            results[i] = run.is_ok() ? run.value() : run.error().text();
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], "call-" + std::to_string(i));
    EXPECT_TRUE(no_children_left());
}

TEST(LocalHostname, ComputerNameIsReturnedUnchangedWithoutStartingAProgram) {
    test::ScriptedGit fake("exit 0");
    // Should the program be started after all, its output would replace the expected name.
    fake.script("hostname", "echo from-program");
    ScopedEnv name("COMPUTERNAME", "  BOX-7 \t");
    EXPECT_EQ(local_hostname(env_text("COMPUTERNAME")), "  BOX-7 \t");
}

TEST(LocalHostname, FallsBackToTheHostnameProgramThenUnknown) {
    struct Case {
        std::optional<std::string> computer_name;
        std::optional<std::string> script;  // the fake hostname; nothing: not on PATH
        std::string expected;
    };
    // An invalid byte printed by the program is replaced, while one in the variable makes the
    // whole value count as unset. Output that is blank, or that comes with a nonzero exit, is not
    // used: "named" is printed and the answer is still "unknown".
    const Case cases[] = {
        {"", "printf '  build-host \\n'", "build-host"},
        {std::nullopt, "printf 'h\\351\\n'", "h\xEF\xBF\xBD"},
        {std::nullopt, "echo '   '", "unknown"},
        {std::nullopt, "echo named; exit 1", "unknown"},
        {"", std::nullopt, "unknown"},
        {"\xff", std::nullopt, "unknown"},  // not valid text: counts as unset
    };
    for (const Case& c : cases) {
        ScopedEnv name("COMPUTERNAME", c.computer_name);
        if (c.script) {
            test::ScriptedGit fake("exit 0");
            fake.script("hostname", *c.script);
            EXPECT_EQ(local_hostname(env_text("COMPUTERNAME")), c.expected) << *c.script;
        } else {
            test::EmptyPath path;
            EXPECT_EQ(local_hostname(env_text("COMPUTERNAME")), c.expected);
        }
    }
    EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace zib
