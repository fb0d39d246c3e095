// Home resolution on POSIX: the user's data directory serves when there are
// no profile variables, and values are bytes that may not be UTF-8.

#include <gtest/gtest.h>

#include "home/layout.h"
#include "support/home_env.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::CleanHomeEnv;
using test::home_error_of;

TEST(HomeDirPosix, DataDirectoryServesWithoutProfileVariables) {
    struct Case {
        test::HomeVariables vars;
        std::string expected;
    };
    const Case cases[] = {
        {{std::nullopt, std::nullopt, "/x", "/h"}, "/x/qrv"},
        {{std::nullopt, std::nullopt, "", "/h"}, "/h/.local/share/qrv"},
        {{"\xff", std::nullopt, std::nullopt, "/h"}, "/h/.local/share/qrv"},
        // An empty USERPROFILE is usable, so the data directory is not tried.
        {{std::nullopt, "", "/x", "/h"}, "AppData/Local/qrv"},
    };
    for (const Case& c : cases) {
        CleanHomeEnv clean;
        test::set_home_variables(c.vars);
        EXPECT_EQ(cli::default_home_dir(), fs::path(c.expected)) << c.expected;
    }
}

TEST(HomeDirPosix, ProfileThatIsNotTextCountsAsUnset) {
    CleanHomeEnv clean;
    test::set_env("USERPROFILE", "\xff\xfe");
    test::set_env("HOME", "");
    EXPECT_EQ(home_error_of(zibery_dir), "no home directory: set QRV_HOME, XDG_DATA_HOME or HOME");
}

}  // namespace
}  // namespace zib
