// The git runner on Windows, with a stand-in git.exe (the test helper
// program, copied under that name) first on the search path.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/process.h"
#include "base/utf8.h"
#include "cli/env.h"
#include "home/git.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper limit for runs that should end by themselves; a passing test does not wait for it.
constexpr std::chrono::milliseconds kGenerous{20000};

class GitRunnerWin : public ::testing::Test {
  protected:
    // The old PATH is read while the argument is being built, before the override takes effect,
    // and stays behind the new directory so that other programs are still found. An unset PATH
    // counts as empty.
    GitRunnerWin()
        : path_("PATH", path_text(bin_.path()).value() + ";" + env_text("PATH").value_or("")) {
        fs::copy_file(test::test_child_exe(), bin_.path() / "git.exe");
    }

    // Must stay declared before path_, whose initializer uses this directory. Destruction goes the
    // other way, so PATH is restored before the directory goes.
    test::TempDir bin_;
    test::ScopedEnv path_;
};

TEST_F(GitRunnerWin, ArgumentsArriveUnchanged) {
    // Picked for the Windows quoting rules, where backslashes are special just in front of a
    // quote: an empty argument, embedded quotes, doubled and trailing backslashes, a tab, and
    // characters of two, three and four UTF-8 bytes.
    const std::vector<std::string> args = {
        "plain",         "two words",   "",
        "quote\"inside", "back\\slash", "tail\\\\ x",
        "\\\"mixed\\\"", "\t tab",      "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\xa6",
        "end\\"};
    std::vector<std::string> call = {"args"};
    call.insert(call.end(), args.begin(), args.end());
    auto out = run_git(call, std::nullopt, kGenerous);
    ASSERT_TRUE(out.is_ok()) << out.error().text();
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    // run_git trims its result, so the expected text goes through the same trimming and loses its
    // last newline.
    EXPECT_EQ(out.value(), std::string(trim_white_space(expected)));
}

TEST_F(GitRunnerWin, OutputInDirectoryPassesTheDirectoryAsOneArgument) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / path_from_utf8("r\xc3\xa9po with space");
    fs::create_directories(dir);
    auto out = git_output_in(dir, {"args", "x"}, kGenerous);
    ASSERT_TRUE(out.has_value());
    // The expected lines hold -C, the whole directory and x, but not the mode word "args".
    // Splitting the path at its spaces would give extra lines.
    EXPECT_EQ(*out, "-C\n" + path_text(dir).value() + "\nx");
}

TEST_F(GitRunnerWin, ResultsAreClassified) {
    auto trimmed = run_git({"out", "  abc\n"}, std::nullopt, kGenerous);
    ASSERT_TRUE(trimmed.is_ok());
    EXPECT_EQ(trimmed.value(), "abc");

    auto blank = run_git({"out", " \t\r\n"}, std::nullopt, kGenerous);
    ASSERT_TRUE(blank.is_ok());
    EXPECT_EQ(blank.value(), "");

    auto failed = run_git({"fail", "fatal: not a repository"}, std::nullopt, kGenerous);
    ASSERT_TRUE(failed.is_err());
    EXPECT_EQ(failed.error().kind, GitError::Kind::NonzeroExit);
    // The payload keeps the newline; text() in the next check drops it.
    EXPECT_EQ(failed.error().payload, "fatal: not a repository\n");
    EXPECT_EQ(failed.error().text(), "git: nonzero exit: fatal: not a repository");

    auto lossy = run_git({"bad-utf8"}, std::nullopt, kGenerous);
    ASSERT_TRUE(lossy.is_ok());
    // The literal is split because a "b" right after \xbd would be read as another hex digit.
    EXPECT_EQ(lossy.value(),
              "a\xef\xbf\xbd"
              "b");

    test::TempDir dir;
    EXPECT_EQ(git_output_in(dir.path(), {"out", " ok \n"}, kGenerous), "ok");
    // The same output that run_git repairs above is refused here, so the two calls differ in how
    // they decode.
    EXPECT_EQ(git_output_in(dir.path(), {"bad-utf8"}, kGenerous), std::nullopt);
    EXPECT_EQ(git_output_in(dir.path(), {"exit", "3"}, kGenerous), std::nullopt);
}

TEST_F(GitRunnerWin, InputIsFedAndOutputDrainedTogether) {
    auto small = run_git({"cat"}, std::string("line one\nline two\n"), kGenerous);
    ASSERT_TRUE(small.is_ok()) << small.error().text();
    EXPECT_EQ(small.value(), "line one\nline two");

    // Far more than a pipe holds, in both directions at once.
    std::string big(3 * 1024 * 1024, 'x');
    // Puts a newline at 0, 1000, 2000 and so on. The one at index 0 is leading white space, which
    // run_git removes.
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
    // A visible last character keeps trimming away from the end, so exactly one of the 3145728
    // bytes is lost.
    big.back() = 'y';
    auto echoed = run_git({"cat"}, big, kGenerous);
    ASSERT_TRUE(echoed.is_ok()) << echoed.error().text();
    EXPECT_EQ(echoed.value().size(), big.size() - 1);  // the leading line break is trimmed
    EXPECT_EQ(echoed.value(), big.substr(1));
}

TEST_F(GitRunnerWin, HungGitIsEndedAtTheDeadline) {
    const auto start = Clock::now();
    auto hung = run_git({"sleep", "30000"}, std::nullopt, 500ms);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(hung.is_err());
    EXPECT_EQ(hung.error().kind, GitError::Kind::TimedOut);
    EXPECT_EQ(hung.error().text(), "git: timed out");
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 15s);

    test::TempDir dir;
    EXPECT_EQ(git_output_in(dir.path(), {"sleep", "30000"}, 500ms), std::nullopt);
}

TEST_F(GitRunnerWin, TheWholeTreeOfAHungGitIsEnded) {
    // git starts a child that keeps our pipes open; only ending the whole
    // tree lets the call return before that child's 30 seconds are up.
    test::TempDir tmp;
    const fs::path pid_file = tmp.path() / "grandchild.pid";
    const auto start = Clock::now();
    // The deadline also has to cover starting the grandchild and writing its pid, since the file
    // is read afterwards.
    auto hung = run_git({"tree", path_text(pid_file).value(), "30000"}, std::nullopt, 1000ms);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(hung.is_err());
    EXPECT_EQ(hung.error().kind, GitError::Kind::TimedOut);
    EXPECT_LT(took, 15s);

    const auto grandchild = parse_u32_decimal(test::read_file(pid_file));
    ASSERT_TRUE(grandchild.has_value()) << "the stand-in wrote no pid";
    // The grandchild may outlive the call by a moment, so its end is polled for up to 10 s before
    // the final check.
    const auto deadline = Clock::now() + 10s;
    while (is_pid_alive(*grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(is_pid_alive(*grandchild));
}

TEST_F(GitRunnerWin, MissingGitIsASpawnFailureWithoutWaiting) {
    test::TempDir empty;
    // Hides the fixture's PATH for this test, including the copied git.exe. Being local, it is
    // undone before the fixture's own override.
    test::ScopedEnv path("PATH", path_text(empty.path()).value());
    const auto start = Clock::now();
    auto missing = run_git({"--version"}, std::nullopt, 30s);
    ASSERT_TRUE(missing.is_err());
    EXPECT_EQ(missing.error().kind, GitError::Kind::SpawnFailed);
    EXPECT_EQ(missing.error().text(), "git: spawn failed (binary missing?)");
    EXPECT_EQ(git_output_in(empty.path(), {"status"}, 30s), std::nullopt);
    // Covers both calls; either one waiting for its 30 s timeout would break the limit.
    EXPECT_LT(Clock::now() - start, 10s);
}

// Whether a child started with these creation flags has a console window.
std::string console_state(DWORD flags) {
    test::TempDir io;
    // The TRUE makes the file handle inheritable. The child receives it because CreateProcessW is
    // also told to inherit handles; both are needed.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = ::CreateFileW((io.path() / "out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Built in a writable string because CreateProcessW may modify the command line it is given.
    std::wstring line;
    test::append_quoted(line, test::test_child_exe().native());
    test::append_quoted(line, L"console");
    STARTUPINFOW startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    // Any console window that does appear starts minimized and does not take the focus.
    startup.wShowWindow = SW_SHOWMINNOACTIVE;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info;
    const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                     nullptr, &startup, &info);
    ::CloseHandle(out);
    // This text matches neither expected state, so a failed start cannot pass for a real answer.
    if (!ok) return "not started";
    ::WaitForSingleObject(info.hProcess, 20000);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    // Read after the wait, when the child has normally finished writing, and before the temporary
    // directory is removed on return.
    return test::read_file(io.path() / "out");
}

TEST_F(GitRunnerWin, GitGetsNoConsoleWindow) {
    auto state = run_git({"console"}, std::nullopt, kGenerous);
    ASSERT_TRUE(state.is_ok()) << state.error().text();
    // A control run: unless a child that asks for a console reports "window", a "no-window" from
    // git would prove nothing, so the test is skipped.
    const std::string control = console_state(CREATE_NEW_CONSOLE);
    if (control != "window") {
        GTEST_SKIP() << "a child given a console of its own reports \"" << control
                     << "\" here too (Wine without a display has no console windows), so the "
                        "no-window flag cannot be observed; git runs with \""
                     << state.value() << "\"";
    }
    // Confirms that the helper can see the flag's effect before git's own answer is judged.
    EXPECT_EQ(console_state(CREATE_NO_WINDOW), "no-window");
    EXPECT_EQ(state.value(), "no-window");
}

TEST(LocalHostnameWin, ComputerNameOrTheHostnameProgram) {
    {
        test::ScopedEnv name("COMPUTERNAME", "  build box  ");
        EXPECT_EQ(local_hostname(env_text("COMPUTERNAME")), "  build box  ");
    }
    // An empty variable and an unset one must both lead to the hostname program.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnv name("COMPUTERNAME", value);
        const std::string host = local_hostname(env_text("COMPUTERNAME"));
        EXPECT_FALSE(host.empty());
        EXPECT_NE(host, "unknown") << "the hostname program did not answer";
        // The machine's real name is not known here, so the test checks properties of it; being
        // equal to its own trimmed form shows that the program's line ending was removed.
        EXPECT_EQ(host, std::string(trim_white_space(host)));
    }
}

}  // namespace
}  // namespace zib
