// The sync check's partial-setup probe: against a scripted git that records
// its calls, and against a real seed repository with a real origin.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "commands/doctor_internal.h"
#include "home/tracked.h"
#include "support/doctor_support.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::pass;
using test::Rows;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::warn;

constexpr const char* kNotConfigured =
    "not configured \u2014 run /psyche-sync-setup to enable cross-machine sync";
// Expected when an origin is read from the seed and ls-remote exits with success while the
// settings still give the unset state.
constexpr const char* kPartialReachable =
    "partial setup \u2014 origin configured but sync state=Unset (accept_flow likely failed at "
    "settings write); re-run /qrv:psyche-sync-setup to converge.";
// Expected when an origin is set but ls-remote fails or does not finish in time.
constexpr const char* kPartialUnverified =
    "origin configured locally, remote unverified \u2014 re-run /qrv:psyche-sync-setup to "
    "converge.";

// The script of a git that logs its arguments; "config" prints the file
// "origin" when there is one (else exits 1); "ls-remote" does what the file
// "ls-remote" says: "ok" lists a ref, "hang" sleeps, anything else fails.
const std::string kGitScript = std::string(test::kLogCall) +
                               "case \"$3\" in\n"
                               "  config) cat \"$D/origin\" 2>/dev/null || exit 1 ;;\n"
                               "  ls-remote)\n"
                               "    case \"$(cat \"$D/ls-remote\" 2>/dev/null)\" in\n"
                               "      ok) printf 'abc\\tHEAD\\n' ;;\n"
                               "      hang) exec sleep 30 ;;\n"
                               "      *) echo 'fatal: unreachable' >&2; exit 128 ;;\n"
                               "    esac ;;\n"
                               "esac\n"
                               "exit 0";

// The member goes into the file unquoted, so it must be a complete JSON value such as
// {"state":"declined"}.
void write_sync(const TempHome& home, const std::string& member) {
    test::write_file(home.root() / "settings.json", "{\"sync\":" + member + "}");
}

// No origin reply is written, so the scripted config call exits 1 and the probe has to stop there.
// The exact list also fixes how git is asked: --file names the seed's own config, so an origin
// from the user's global configuration cannot count.
TEST(DoctorSyncProbe, UnsetAsksTheSeedConfigurationOnly) {
    TempHome home;
    test::ScriptedGit git(kGitScript);
    const std::string seed = seed_dir(home.home()).string();
    EXPECT_EQ(check_sync(home.context(), false), (Rows{warn("sync", kNotConfigured)}));
    EXPECT_EQ(git.calls(), (std::vector<std::string>{"-C " + seed + " config --file " + seed +
                                                     "/config --get remote.origin.url"}));
}

TEST(DoctorSyncProbe, BlankOriginCountsAsNone) {
    TempHome home;
    test::ScriptedGit git(kGitScript);
    // The file exists, so config exits 0 and the blank text itself has to be recognised as no
    // origin.
    git.reply("origin", " \t\n");
    // A remote that would answer makes a wrong decision visible as a sync:partial row.
    git.reply("ls-remote", "ok");
    EXPECT_EQ(check_sync(home.context(), false), (Rows{warn("sync", kNotConfigured)}));
    // The one call is the config query; a second would mean ls-remote ran for a blank origin.
    EXPECT_EQ(git.calls().size(), 1u);
}

TEST(DoctorSyncProbe, OriginReachableOrNot) {
    struct Case {
        const char* ls_remote;
        const char* detail;
    };
    // Home and git are built anew for each case, so the count of two calls below is not mixed with
    // the previous case's calls.
    for (const Case& c : {Case{"ok", kPartialReachable}, Case{"fail", kPartialUnverified}}) {
        SCOPED_TRACE(c.ls_remote);
        TempHome home;
        test::ScriptedGit git(kGitScript);
        git.reply("origin", "git@host:me/tracked.git\n");
        git.reply("ls-remote", c.ls_remote);
        // The partial row follows the usual row and does not replace it.
        EXPECT_EQ(check_sync(home.context(), false),
                  (Rows{warn("sync", kNotConfigured), warn("sync:partial", c.detail)}));
        const auto calls = git.calls();
        // Must be fatal, because the next line indexes the second call.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1], "-C " + seed_dir(home.home()).string() + " ls-remote origin");
    }
}

// The scripted ls-remote sleeps for 30 seconds, so the probe has to give up by itself. The script
// uses exec, which turns the shell into the sleep, so ending that one process leaves no sleeping
// child behind.
TEST(DoctorSyncProbe, RemoteThatHangsIsUnverifiedAfterTwoSeconds) {
    TempHome home;
    test::ScriptedGit git(kGitScript);
    git.reply("origin", "https://host/me/tracked.git\n");
    git.reply("ls-remote", "hang");
    const auto start = std::chrono::steady_clock::now();
    const auto row = probe_partial_sync_setup(seed_dir(home.home()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(row, warn("sync:partial", kPartialUnverified));
    // The lower bound shows that the remote was given its time, with 100 ms of tolerance; the
    // upper one leaves room for a slow machine yet stays below the 30-second sleep.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(DoctorSyncProbe, OtherStatesStartNoGit) {
    TempHome home;
    test::ScriptedGit git(kGitScript);
    // Both replies would lead to a partial row if the probe ran, so its absence is due to the
    // state alone.
    git.reply("origin", "git@host:me/tracked.git\n");
    git.reply("ls-remote", "ok");
    for (const char* member :
         {R"({"state":"enabled"})", R"({"state":"enabled","consecutive_failures":3})",
          R"({"state":"declined"})", R"({"state":"remind-later"})", R"({"state":"failing"})"}) {
        SCOPED_TRACE(member);
        write_sync(home, member);
        for (const CheckRow& row : check_sync(home.context(), false))
            EXPECT_NE(row.name, "sync:partial");
    }
    // Checked after the loop, since one log covers the calls of all five states.
    EXPECT_TRUE(git.calls().empty());
}

// Without git the origin cannot be read, so the probe gives no row, unlike a failing ls-remote,
// which gives the unverified one.
TEST(DoctorSyncProbe, GitMissingGivesNoPartialRow) {
    TempHome home;
    test::EmptyPath no_programs;
    EXPECT_EQ(check_sync(home.context(), false), (Rows{warn("sync", kNotConfigured)}));
}

TEST(DoctorSyncLabels, NameThatIsNotTextIsLabelledQuestionMark) {
    TempHome home;
    const fs::path agents = home.root() / "psyches" / "tracked" / "agents";
    // The byte 0xff never occurs in valid UTF-8. The .git directory makes the entry count as a
    // repository, and the failure count below makes it get a row.
    fs::create_directories(agents / "bad\xff" / ".git");
    write_sync(home, R"({"state":"enabled","consecutive_failures":1})");
    EXPECT_EQ(check_sync(home.context(), false),
              (Rows{pass("sync", "enabled; remote=-"),
                    warn("sync:agent:?", "last-ok=- last-err=- retry-after=-")}));
}

// A real seed repository; git's identity and configuration are kept away
// from the user's own.
class RealSyncSeed : public ::testing::Test {
  protected:
    // A skip here returns from SetUp and keeps the test body from running. The seed is bare, so
    // its configuration lies at config directly inside it, the path the probe reads.
    void SetUp() override {
        if (!test::git_installed()) GTEST_SKIP() << "git is not installed";
        seed_ = seed_dir(home_.home());
        sh("git init -q --bare " + test::shell_quote(seed_.string()));
    }
    // The command goes through the shell, so callers quote their paths. A failed assertion leaves
    // this helper, not the calling test body.
    void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
    void set_origin(const std::string& url) {
        sh("git -C " + test::shell_quote(seed_.string()) + " remote add origin " +
           test::shell_quote(url));
    }

    TempHome home_;
    TempDir elsewhere_;
    // Built with the fixture, so it is in place before SetUp runs the first git command.
    test::RealGitEnv git_env_;
    fs::path seed_;
};

TEST_F(RealSyncSeed, NoOriginNoRow) {
    EXPECT_EQ(probe_partial_sync_setup(seed_), std::nullopt);
    EXPECT_EQ(check_sync(home_.context(), false), (Rows{warn("sync", kNotConfigured)}));
}

TEST_F(RealSyncSeed, OriginThatCannotBeReached) {
    // A missing local path makes ls-remote fail without using a network.
    set_origin((elsewhere_.path() / "no-such-remote").string());
    EXPECT_EQ(check_sync(home_.context(), false),
              (Rows{warn("sync", kNotConfigured), warn("sync:partial", kPartialUnverified)}));
}

TEST_F(RealSyncSeed, OriginThatAnswers) {
    const fs::path remote = elsewhere_.path() / "remote.git";
    // The new remote has no commits, so ls-remote succeeds without listing a ref: the exit status
    // decides, not the output.
    sh("git init -q --bare " + test::shell_quote(remote.string()));
    set_origin(remote.string());
    EXPECT_EQ(check_sync(home_.context(), false),
              (Rows{warn("sync", kNotConfigured), warn("sync:partial", kPartialReachable)}));
}

}  // namespace
}  // namespace zib
