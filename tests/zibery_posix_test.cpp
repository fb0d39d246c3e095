// Home resolution on POSIX: the user's data directory serves when there are
// no profile variables, and values are bytes that may not be UTF-8.

#include <gtest/gtest.h>

#include "common/zibery.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

struct CleanHomeEnv {
    ScopedEnv qrv{"QRV_HOME", std::nullopt};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv home{"HOME", std::nullopt};
};

TEST(HomeDirPosix, DataDirectoryServesWithoutProfileVariables) {
    struct Case {
        std::optional<std::string> local, profile, xdg, home;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/x", "/h", "/x/qrv"},
        {std::nullopt, std::nullopt, "", "/h", "/h/.local/share/qrv"},
        {"\xff", std::nullopt, std::nullopt, "/h", "/h/.local/share/qrv"},
        // An empty USERPROFILE is usable, so the data directory is not tried.
        {std::nullopt, "", "/x", "/h", "AppData/Local/qrv"},
    };
    for (const Case& c : cases) {
        CleanHomeEnv clean;
        test::set_env("LOCALAPPDATA", c.local);
        test::set_env("USERPROFILE", c.profile);
        test::set_env("XDG_DATA_HOME", c.xdg);
        test::set_env("HOME", c.home);
        EXPECT_EQ(default_home_dir(), fs::path(c.expected)) << c.expected;
    }
}

TEST(HomeDirPosix, ProfileThatIsNotTextCountsAsUnset) {
    CleanHomeEnv clean;
    test::set_env("USERPROFILE", "\xff\xfe");
    test::set_env("HOME", "");
    try {
        zibery_dir();
        ADD_FAILURE() << "no error";
    } catch (const HomeError& e) {
        EXPECT_STREQ(e.what(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
    }
}

}  // namespace
}  // namespace zib
