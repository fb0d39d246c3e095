// Home resolution on POSIX: the user's data directory serves when there are
// no profile variables, and values are bytes that may not be UTF-8.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "home/layout.h"
#include "support/home_env.h"
#include "support/perch_processes_posix.h"
#include "support/posix_fixtures.h"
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
    enum class Leads { Directory, File, Nowhere };
    for (const test::HomeEntry& c : test::kHomeEntries) {
        for (const Leads leads : {Leads::Directory, Leads::File, Leads::Nowhere}) {
            SCOPED_TRACE(std::string(c.path) + " leading to " +
                         (leads == Leads::Directory ? "a directory"
                          : leads == Leads::File    ? "a file"
                                                    : "nothing"));
            test::TempHome home;
            test::TempDir outside;
            const fs::path at = test::entry_path(home.root(), c);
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

// Every entry below root whose mode is not 0700 for a directory or 0600 for
// anything else, with its mode; the names of all entries go to `seen`.
std::vector<std::string> not_private(const fs::path& root, std::set<std::string>& seen) {
    std::vector<std::string> shared;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
        const mode_t mode = st.st_mode & 07777;
        seen.insert(it->path().filename().string());
        const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if (mode != expected) {
            shared.push_back(it->path().lexically_relative(root).string() + " " +
                             std::to_string(mode));
        }
    }
    return shared;
}

// Everything a perch, a send to it up and down, a reading of its inbox and
// a new perch id leave in a home that zib makes is the user's alone under a
// umask that would share it: directories 0700, files 0600 (the stores and
// the files the database engine keeps beside them included).
TEST(HomeDirPosix, EverythingZibLeavesInTheHomeIsPrivate) {
    const mode_t before = ::umask(002);
    test::AdoptedPerches adopted;
    test::TempDir tmp;
    const fs::path root = tmp.path() / "home";
    test::ScopedEnv qrv("QRV_HOME", root.string());
    std::set<std::string> seen;
    {
        test::PerchProcesses perches;
        std::string why;
        ASSERT_TRUE(perches.up("alpha", &why)) << why;
        EXPECT_EQ(test::run_zib({"send", "alpha", "while up", "--from", "beta"}).status, 0);
        const test::ChildRun fresh = test::run_zib({"perch", "--new", "--detach", "--json"});
        EXPECT_EQ(fresh.status, 0) << fresh.err;
        // While up: the markers, and the side files of the spools it holds.
        EXPECT_EQ(not_private(root, seen), std::vector<std::string>{});
        EXPECT_EQ(test::run_zib({"stop", "--all"}).status, 0);
        // Should the stop have failed, the new perch is not left running;
        // adopted by this process, it is reaped here.
        const auto line = test::json_of_text(fresh.out);
        if (line.is_object() && line.contains("pid") && line["pid"].is_number_unsigned()) {
            const auto pid = line["pid"].get<std::uint32_t>();
            if (test::is_perch_process(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
            EXPECT_TRUE(test::ends_within(pid, std::chrono::seconds(10)));
            (void)test::reap_if_child(pid);
        }
        EXPECT_EQ(test::run_zib({"send", "alpha", "while down", "--from", "beta"}).status, 0);
        EXPECT_EQ(test::run_zib({"inbox", "alpha", "--peek"}).status, 0);
        EXPECT_EQ(test::run_zib({"inbox", "alpha"}).status, 0);
    }
    ::umask(before);

    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(not_private(root, seen), std::vector<std::string>{});
    for (const char* name : {"zibery", "logs_latest", "tracked", ".registry", "alpha", "info.json",
                             "ready", "spool.db", "spool.db-wal", "spool.db-shm"}) {
        EXPECT_TRUE(seen.contains(name)) << name << " was not made: the look saw too little";
    }
}

}  // namespace
}  // namespace zib
