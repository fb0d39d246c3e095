// The zib command line on Windows: arguments outside the ANSI code page
// reach the commands as UTF-8, an argument that is not valid UTF-16 is
// refused, and the output is UTF-8.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Starts the built zib.exe as a child process and checks what a Windows caller gets back: the exit
// status, the two output streams and the files left in a temporary home. run_captured takes UTF-8
// arguments and returns status and text, while exit_code_of_wide hands over raw UTF-16 and reports
// only the status. The TempHome comes first in each test, because the children are expected to
// work on that home and its files are checked afterwards.
fs::path zib_exe() {
    return test::own_bin_dir() / "zib.exe";
}

TEST(CliWin, NonAsciiArgumentsAndOutputAreUtf8) {
    test::TempHome home;
    // The id mixes two-, three- and four-byte UTF-8 sequences. The last one, U+1F426, is a
    // surrogate pair in UTF-16, so both halves must be converted together.
    const std::string id = "\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x90\xa6";
    // There is no ready file yet, so the send below must queue its message.
    test::write_file(home.zibery() / path_from_utf8(id) / "info.json",
                     test::perch_record_text(id, "live", "4294967295"));

    test::CapturedRun send = test::run_captured(
        zib_exe(), {"send", id, "h\xc3\xa9llo", "w\xc3\xb6rld", "--from", "\xce\xb1", "--json"});
    EXPECT_EQ(send.exit_code, 0u) << send.err;
    EXPECT_EQ(test::masked_ids(send.out), "{\"target\":\"" + id +
                                              "\",\"status\":\"queued\",\"queued\":true,"
                                              "\"message\":\"<id>\"}\n");
    // On Windows fs::path reads a plain std::string in the active code page, hence path_from_utf8.
    EXPECT_TRUE(fs::exists(home.zibery() / path_from_utf8(id) / "spool.db"));

    test::CapturedRun list = test::run_captured(zib_exe(), {"list"});
    EXPECT_EQ(list.exit_code, 0u) << list.err;
    EXPECT_NE(list.out.find(id), std::string::npos) << list.out;

    // Left marked ready by a process that is gone: the stop cleans it up.
    test::write_file(home.zibery() / path_from_utf8(id) / "ready", "");
    test::CapturedRun stop = test::run_captured(zib_exe(), {"stop", id, "--json"});
    EXPECT_EQ(stop.exit_code, 0u) << stop.err;
    EXPECT_EQ(stop.out, "{\"stopped\":[\"" + id + "\"],\"mode\":\"single\"}\n");
}

TEST(CliWin, ErrorsAndUsageKeepTheirExitStatuses) {
    test::TempHome home;
    test::CapturedRun no_id = test::run_captured(zib_exe(), {"stop"});
    EXPECT_EQ(no_id.exit_code, 1u);
    EXPECT_EQ(no_id.err, "zib: stop requires an ID or --all\n");
    EXPECT_EQ(test::run_captured(zib_exe(), {"frobnicate"}).exit_code, 2u);
}

// The exit code of zib started with the arguments as they are (UTF-16 that
// need not be valid); nothing when it did not end within a minute.
std::optional<DWORD> exit_code_of_wide(const std::vector<std::wstring>& args) {
    std::wstring line;
    test::append_quoted(line, zib_exe().native());
    for (const std::wstring& a : args) test::append_quoted(line, a);
    STARTUPINFOW startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!::CreateProcessW(zib_exe().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info)) {
        return std::nullopt;
    }
    ::CloseHandle(info.hThread);
    // Stays empty on a timeout: the 99 given to TerminateProcess is never returned, so a hang
    // cannot pass for a real status.
    std::optional<DWORD> code;
    if (::WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD value = 0;
        if (::GetExitCodeProcess(info.hProcess, &value)) code = value;
    } else {
        ::TerminateProcess(info.hProcess, 99);
        ::WaitForSingleObject(info.hProcess, 5000);
    }
    ::CloseHandle(info.hProcess);
    return code;
}

TEST(CliWin, AnUnpairedSurrogateIsRefusedBeforeAnything) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    std::wstring lone = L"h";
    // A high surrogate must be followed by a low one; here "i" follows.
    lone += static_cast<wchar_t>(0xD800);
    lone += L"i";
    const std::vector<std::vector<std::wstring>> cases = {
        {L"send", L"alpha", lone, L"--json"},
        {L"stop", L"--all", lone},
    };
    // Had "stop --all" run, it would have deleted alpha, which has no record; had the send run,
    // there would be a spool.
    for (const auto& args : cases) {
        EXPECT_EQ(exit_code_of_wide(args), std::optional<DWORD>(2));
        EXPECT_TRUE(fs::is_directory(home.zibery() / "alpha"));
        EXPECT_FALSE(fs::exists(home.zibery() / "alpha" / "spool.db"));
    }
}

TEST(CliWin, SendWithoutAPerchExitsOneAndStillPrintsTheOutcome) {
    test::TempHome home;
    test::CapturedRun run = test::run_captured(zib_exe(), {"send", "ghost", "x", "--json"});
    EXPECT_EQ(run.exit_code, 1u);
    // The outcome stays on standard output and the reason goes to standard error, so the JSON can
    // be parsed even on failure.
    EXPECT_EQ(run.out, "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n");
    EXPECT_EQ(run.err, "zib: no perch named ghost; nothing sent\n");
}

}  // namespace
}  // namespace zib
