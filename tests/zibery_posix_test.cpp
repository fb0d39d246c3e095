// Home resolution on POSIX: the user's data directory serves when there are
// no profile variables, and values are bytes that may not be UTF-8.

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// A link in the place of one of the home's directories, or on its way, is
// refused with a message naming it, whether it leads to a directory, a file
// or nowhere; nothing is made through it.
TEST(HomeDirPosix, ALinkInThePlaceOfAHomeDirectoryIsRefused) {
    struct Case {
        const char* link;  // below the home
        HomeSubdir which;
        const char* called;
    };
    const Case cases[] = {
        {"zibery", HomeSubdir::Zibery, "the zibery"},
        {"status", HomeSubdir::Status, "the status directory"},
        {"psyches", HomeSubdir::Tracked, "the psyches directory"},
        {"psyches/tracked", HomeSubdir::Tracked, "the tracked directory"},
        {"pulses", HomeSubdir::Pulses, "the pulses directory"},
        {"logs_latest", HomeSubdir::LogsLatest, "the logs_latest directory"},
    };
    enum class Leads { Directory, File, Nowhere };
    for (const Case& c : cases) {
        for (const Leads leads : {Leads::Directory, Leads::File, Leads::Nowhere}) {
            SCOPED_TRACE(std::string(c.link) + " leading to " +
                         (leads == Leads::Directory ? "a directory"
                          : leads == Leads::File    ? "a file"
                                                    : "nothing"));
            test::TempHome home;
            test::TempDir outside;
            const fs::path at = home.root() / c.link;
            fs::create_directories(at.parent_path());
            const fs::path target = outside.path() / "target";
            if (leads == Leads::Directory) fs::create_directory(target);
            if (leads == Leads::File) test::write_file(target, "");
            fs::create_symlink(target, at);
            const auto found = usable_home_subdir(home.home(), c.which);
            ASSERT_TRUE(found.is_err());
            EXPECT_EQ(found.error().message,
                      std::string(c.called) + " " + at.string() +
                          " is a symbolic link: zib writes nothing through it; move it aside");
            EXPECT_TRUE(fs::is_symlink(at));
            if (leads == Leads::Directory) {
                EXPECT_TRUE(fs::is_empty(target));
            }
            EXPECT_EQ(fs::exists(target), leads != Leads::Nowhere);
        }
    }
    // The getters end the command with the same words.
    test::TempHome home;
    test::TempDir outside;
    fs::create_directory_symlink(outside.path(), home.zibery());
    EXPECT_EQ(home_error_of(zibery_dir),
              "the zibery " + home.zibery().string() +
                  " is a symbolic link: zib writes nothing through it; move it aside");
}

// The home itself is trusted as the user names it, a link included.
TEST(HomeDirPosix, AHomeThatIsALinkIsUsedAsNamed) {
    CleanHomeEnv clean;
    test::TempDir tmp;
    fs::create_directory(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "named");
    test::set_env("QRV_HOME", (tmp.path() / "named").string());
    EXPECT_EQ(zibery_dir(cli::home_from_environment()), tmp.path() / "named" / "zibery");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "real" / "zibery"));
}

// What zib makes of the home is the user's alone, whatever the umask: the
// home it makes and every directory of it 0700; directories it did not make
// keep their mode.
TEST(HomeDirPosix, WhatZibMakesIsPrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t before = ::umask(mask);
        CleanHomeEnv clean;
        test::TempDir tmp;
        const fs::path root = tmp.path() / "made" / "home";
        test::set_env("QRV_HOME", root.string());
        test::make_home_layout(root);
        ::umask(before);
        const auto mode_of = [](const fs::path& p) {
            struct stat st {};
            EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode_of(root), 0700u);
        for (const char* dir :
             {"zibery", "psyches", "psyches/tracked", "pulses", "status", "logs_latest"}) {
            EXPECT_EQ(mode_of(root / dir), 0700u) << dir;
        }
        // The parent was not the home: made as the system makes directories.
        EXPECT_EQ(mode_of(tmp.path() / "made"), 0777u & ~mask);
    }
}

}  // namespace
}  // namespace zib
