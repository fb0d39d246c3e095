#include "home/layout.h"

#include <gtest/gtest.h>

#include "home/perch_path.h"
#include "support/home_env.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::CleanHomeEnv;
using test::home_error_of;
using test::TempDir;

TEST(HomeDir, QrvHomeIsCreatedWithAncestorsAndReturnedUnchanged) {
    CleanHomeEnv clean;
    TempDir tmp;
    // Neither a nor b exists yet, so the call has to make three levels.
    const fs::path target = tmp.path() / "a" / "b" / "home";
    test::set_env("QRV_HOME", target.string());
    EXPECT_EQ(test::environment_home_dir(), target);
    EXPECT_TRUE(fs::is_directory(target));
}

TEST(HomeDir, EmptyQrvHomeFallsBackToTheDefault) {
    CleanHomeEnv clean;
    TempDir tmp;
    test::set_env("QRV_HOME", "");
    test::set_env("LOCALAPPDATA", tmp.path().string());
    EXPECT_EQ(test::environment_home_dir(), tmp.path() / "qrv");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "qrv"));
}

TEST(HomeDir, DefaultHomeResolutionOrder) {
    struct Case {
        test::HomeVariables vars;
        std::string expected;
    };
    // The first usable variable wins, and empty values differ by position. In the second row an
    // empty first value is skipped and /p gains AppData/Local/qrv; in the last row an empty second
    // value is still used, which leaves the relative path AppData/Local/qrv.
    const Case cases[] = {
        {{"/l", "/p", "/x", "/h"}, "/l/qrv"},
        {{"", "/p", "/x", "/h"}, "/p/AppData/Local/qrv"},
        {{std::nullopt, "/p", std::nullopt, std::nullopt}, "/p/AppData/Local/qrv"},
        {{std::nullopt, "", "/x", "/h"}, "AppData/Local/qrv"},
    };
    for (const Case& c : cases) {
        CleanHomeEnv clean;
        test::set_home_variables(c.vars);
        EXPECT_EQ(cli::default_home_dir(), fs::path(c.expected)) << c.expected;
    }
}

TEST(HomeDir, NothingUsableFailsBeforeTouchingAnything) {
    CleanHomeEnv clean;
    EXPECT_EQ(home_error_of(home_dir), test::kNoHomeMessage);
}

TEST(HomeDir, CreationFailuresCarryTheFixedMessages) {
    CleanHomeEnv clean;
    TempDir tmp;
    test::write_file(tmp.path() / "file", "x");
    // A path below a plain file can never be created.
    test::set_env("QRV_HOME", (tmp.path() / "file" / "home").string());
    EXPECT_EQ(home_error_of(home_dir).rfind("Failed to create QRV_HOME directory: ", 0), 0u);

    test::set_env("QRV_HOME", std::nullopt);
    test::set_env("LOCALAPPDATA", (tmp.path() / "file").string());
    EXPECT_EQ(home_error_of(home_dir).rfind("Failed to create qrv home directory: ", 0), 0u);

    fs::create_directories(tmp.path() / "x");
    test::write_file(tmp.path() / "x" / "y", "");
    test::set_env("QRV_HOME", (tmp.path() / "x" / "y" / "z").string());
    EXPECT_EQ(home_error_of(zibery_dir).rfind("Failed to create QRV_HOME directory: ", 0), 0u);

    // A home that is a plain file is taken as it is; nothing can be made in it.
    test::set_env("QRV_HOME", (tmp.path() / "file").string());
    EXPECT_EQ(home_dir(cli::home_from_environment()), tmp.path() / "file");
    EXPECT_EQ(home_error_of(zibery_dir).rfind("Failed to create zibery directory: ", 0), 0u);
    EXPECT_EQ(home_error_of(tracked_dir).rfind("Failed to create psyche directory: ", 0), 0u);
    EXPECT_EQ(home_error_of(status_dir).rfind("Failed to create status directory: ", 0), 0u);
}

// Anything but a directory in the place of one of the home's directories,
// or on its way, is refused with a message that names it, and is left as it
// is; the non-throwing lookup gives the same words as an error.
TEST(HomeDir, AFileInThePlaceOfAHomeDirectoryIsRefused) {
    // The getters of the directories that have one.
    const auto getter = [](HomeSubdir which) -> std::filesystem::path (*)(const Home&) {
        switch (which) {
            case HomeSubdir::Zibery:
                return zibery_dir;
            case HomeSubdir::Tracked:
                return tracked_dir;
            case HomeSubdir::Status:
                return status_dir;
            default:
                return nullptr;
        }
    };
    for (const test::HomeEntry& c : test::kHomeEntries) {
        SCOPED_TRACE(c.path);
        test::TempHome home;
        const fs::path at = test::entry_path(home.root(), c);
        fs::create_directories(at.parent_path());
        test::write_file(at, "a file");
        const std::string expected = std::string(c.called) + " " + at.string() +
                                     " is not a directory: zib writes nothing there; move it aside";
        if (const auto fn = getter(c.which)) {
            EXPECT_EQ(home_error_of(fn), expected);
        }
        const auto found = usable_home_subdir(home.home(), c.which);
        ASSERT_TRUE(found.is_err());
        EXPECT_EQ(found.error().message, expected);
        EXPECT_EQ(test::read_file(at), "a file");
    }
}

TEST(HomeDir, LayoutPaths) {
    test::TempHome home;
    EXPECT_EQ(zibery_dir(home.home()), home.root() / "zibery");
    EXPECT_EQ(tracked_dir(home.home()), home.root() / "psyches" / "tracked");
    EXPECT_EQ(status_dir(home.home()), home.root() / "status");
    EXPECT_EQ(tracked_agent_dir(home.home(), "alpha"),
              home.root() / "psyches" / "tracked" / "agents" / "alpha");
    EXPECT_EQ(psyche_wrapper_pid_path(home.home(), "alpha"),
              home.root() / "status" / ".psyche-wrapper-alpha.pid");
    EXPECT_TRUE(fs::is_directory(home.root() / "zibery"));
    EXPECT_TRUE(fs::is_directory(home.root() / "psyches" / "tracked"));
    // The agent directory and the pid file are only named: asking for their paths creates neither.
    EXPECT_FALSE(fs::exists(home.root() / "psyches" / "tracked" / "agents"));
    EXPECT_FALSE(fs::exists(home.root() / "status" / ".psyche-wrapper-alpha.pid"));
}

// The home handed down is the one used, whatever the environment names;
// the home and the directories below it are made when first asked for.
TEST(HomeDir, TheHomeGivenIsUsedWhateverTheEnvironmentSays) {
    CleanHomeEnv clean;
    TempDir tmp;
    TempDir elsewhere;
    test::set_env("QRV_HOME", elsewhere.path().string());
    // The given directory does not exist yet, so zibery_dir must make it as well.
    const Home home{tmp.path() / "given"};
    EXPECT_EQ(zibery_dir(home), tmp.path() / "given" / "zibery");
    EXPECT_EQ(status_dir(home), tmp.path() / "given" / "status");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "given" / "zibery"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Finding no home is no failure yet: the first use of the home is, with the
// message that says which variables to set; a command that never uses the
// home runs as before.
TEST(HomeDir, NoHomeFailsAtItsFirstUseOnly) {
    CleanHomeEnv clean;
    const Home home = cli::home_from_environment();
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(home.unavailable);
    EXPECT_EQ(*home.unavailable, test::kNoHomeMessage);
    for (auto* fn : {&home_dir, &zibery_dir, &tracked_dir, &status_dir}) {
        try {
            (*fn)(home);
            // Reached only when the call returns normally; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no HomeError";
        } catch (const HomeError& e) {
            EXPECT_EQ(std::string(e.what()), test::kNoHomeMessage);
        }
    }
}

TEST(HomeDir, ChangesOfQrvHomeAreSeenByTheNextCall) {
    test::TempHome first;
    // Resolved before the variable changes; a home remembered from this call would make the second
    // lookup return the same path.
    const fs::path a = zibery_dir(cli::home_from_environment());
    TempDir other;
    test::set_env("QRV_HOME", other.path().string());
    EXPECT_EQ(zibery_dir(cli::home_from_environment()), other.path() / "zibery");
    EXPECT_NE(a, other.path() / "zibery");
}

}  // namespace
}  // namespace zib
