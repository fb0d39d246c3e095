// Home resolution on Windows: profile variables with backslash paths, values
// that are not valid UTF-16, no fallback to HOME, and non-ASCII paths.

#include <windows.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/home_env.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::CleanHomeEnv;
using test::home_error_of;
using test::ScopedEnv;

// A value holding a lone high surrogate: not text.
void set_unpaired_surrogate(const wchar_t* name) {
    // 0xD800 is followed by L'x' instead of a low surrogate, so the pair never completes. UTF-8
    // text cannot carry such a value, hence the wide array and the direct call to the wide API;
    // the closing 0 ends the string.
    const wchar_t value[] = {L'C', L':', L'\\', 0xD800, L'x', 0};
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(::SetEnvironmentVariableW(name, value));
}

TEST(HomeDirWin, ProfileVariablesGiveBackslashPaths) {
    struct Case {
        std::optional<std::string> local, profile;
        std::wstring expected;
    };
    // LOCALAPPDATA wins when both are given, and an empty one falls through to USERPROFILE. An
    // empty USERPROFILE is still used: nothing is put before AppData, so the result is relative.
    const Case cases[] = {
        {"C:\\Users\\a\\AppData\\Local", std::nullopt, L"C:\\Users\\a\\AppData\\Local\\qrv"},
        {"C:\\Users\\a\\AppData\\Local", "C:\\Users\\b", L"C:\\Users\\a\\AppData\\Local\\qrv"},
        {std::nullopt, "C:\\Users\\a", L"C:\\Users\\a\\AppData\\Local\\qrv"},
        {"", "C:\\Users\\a", L"C:\\Users\\a\\AppData\\Local\\qrv"},
        {std::nullopt, "", L"AppData\\Local\\qrv"},
        {std::nullopt, "D:\\Profiles\\\xc3\xa9l\xc3\xa8ve",
         L"D:\\Profiles\\\u00e9l\u00e8ve\\AppData\\Local\\qrv"},
    };
    for (const Case& c : cases) {
        // Constructed anew for each row, so that one row's variables do not decide the next.
        CleanHomeEnv clean;
        // HOME and XDG_DATA_HOME play no part on Windows.
        test::set_env("HOME", "C:\\home");
        test::set_env("XDG_DATA_HOME", "C:\\xdg");
        test::set_env("LOCALAPPDATA", c.local);
        test::set_env("USERPROFILE", c.profile);
        const fs::path home = cli::default_home_dir();
        // Comparing native strings pins the backslashes; comparing fs::path objects would accept
        // forward slashes as equal.
        EXPECT_EQ(home.native(), c.expected);
        // rfind with position 0 is a starts-with test, true only for the row with the empty
        // profile.
        EXPECT_EQ(home.is_relative(), c.expected.rfind(L"AppData", 0) == 0);
    }
}

TEST(HomeDirWin, EmptyProfileGivesARelativeHomeUnderTheCurrentDirectory) {
    CleanHomeEnv clean;
    test::TempDir cwd;
    const fs::path before = fs::current_path();
    // The current directory is process-wide, and the relative home resolves against it, so it must
    // change before the lookup creates directories.
    fs::current_path(cwd.path());
    test::set_env("USERPROFILE", "");
    const fs::path z = zibery_dir(cli::home_from_environment());
    const bool made = fs::is_directory(cwd.path() / "AppData" / "Local" / "qrv" / "zibery");
    // Restored before cwd is destroyed, since Windows will not remove a directory that is some
    // process's current one.
    fs::current_path(before);
    EXPECT_EQ(z.native(), L"AppData\\Local\\qrv\\zibery");
    EXPECT_TRUE(made);
}

TEST(HomeDirWin, NoUsableProfileVariableFails) {
    const char* kMessage = "LOCALAPPDATA or USERPROFILE must be set on Windows";
    {
        CleanHomeEnv clean;
        test::set_env("HOME", "C:\\home");
        EXPECT_EQ(home_error_of(cli::default_home_dir), kMessage);
        EXPECT_EQ(home_error_of(zibery_dir), kMessage);
    }
    {
        // Empty LOCALAPPDATA and a USERPROFILE that is not text.
        CleanHomeEnv clean;
        test::set_env("LOCALAPPDATA", "");
        set_unpaired_surrogate(L"USERPROFILE");
        // Unlike an empty USERPROFILE, which yields a relative home, one that is not text leaves
        // nothing to use.
        EXPECT_EQ(home_error_of(home_dir), kMessage);
    }
}

TEST(HomeDirWin, ValuesThatAreNotTextCountAsUnset) {
    CleanHomeEnv clean;
    set_unpaired_surrogate(L"LOCALAPPDATA");
    test::set_env("USERPROFILE", "C:\\Users\\a");
    EXPECT_FALSE(env_text("LOCALAPPDATA").has_value());
    EXPECT_EQ(cli::default_home_dir().native(), L"C:\\Users\\a\\AppData\\Local\\qrv");

    test::TempDir tmp;
    set_unpaired_surrogate(L"QRV_HOME");
    test::set_env("LOCALAPPDATA", path_text(tmp.path()).value());
    // The unreadable QRV_HOME is passed over, so the home comes from LOCALAPPDATA, here the
    // temporary directory, plus qrv.
    EXPECT_EQ(test::environment_home_dir(), tmp.path() / "qrv");
}

TEST(EnvTextWin, ReadsUtf16AsUtf8AndTellsEmptyFromUnset) {
    ScopedEnv unset("ZIB_TEST_VALUE", std::nullopt);
    EXPECT_EQ(env_text("ZIB_TEST_VALUE"), std::nullopt);
    test::set_env("ZIB_TEST_VALUE", "");
    // An optional holding an empty string differs from nullopt, so this fails if empty is reported
    // as unset.
    EXPECT_EQ(env_text("ZIB_TEST_VALUE"), std::string());
    // Beyond the first buffer, and outside the Basic Multilingual Plane.
    const std::string long_text = std::string(300, 'x') + "\xf0\x9f\x90\xa6 \xe6\x97\xa5";
    // The value is 308 bytes of UTF-8 but 304 UTF-16 units: 300 letters, a surrogate pair, a space
    // and one more unit.
    test::set_env("ZIB_TEST_VALUE", long_text);
    EXPECT_EQ(env_text("ZIB_TEST_VALUE"), long_text);
}

TEST(HomeDirWin, NonAsciiHomeAndPerchIdsWork) {
    test::TempDir tmp;
    // Going through path_from_utf8 keeps the bytes from being read in the active code page, as a
    // plain narrow string would be.
    const fs::path home = tmp.path() / path_from_utf8("h\xc3\xa9me-\xe6\x97\xa5\xe6\x9c\xac");
    ScopedEnv qrv("QRV_HOME", path_text(home).value());
    const std::string id = "\xc3\xa9t\xc3\xa9-\xf0\x9f\x90\xa6";
    // Found in the environment as the command line finds it.
    const Home found = cli::home_from_environment();
    EXPECT_EQ(zibery_dir(found), home / "zibery");
    EXPECT_TRUE(fs::is_directory(home / "zibery"));

    ASSERT_TRUE(spool_enqueue(found, id, "from", "hello").is_ok());
    // The id serves unchanged as the directory name, so its accents and surrogate pair must
    // survive conversion.
    const fs::path perch = home / "zibery" / path_from_utf8(id);
    EXPECT_EQ(flat_perch_dir(found, id), perch);
    EXPECT_TRUE(fs::exists(perch / "spool.db"));
    auto pending = spool_pending_count(found, id);
    ASSERT_TRUE(pending.is_ok());
    // The home is new, so the single enqueue above accounts for the whole count.
    EXPECT_EQ(pending.value(), 1);
}

}  // namespace
}  // namespace zib
