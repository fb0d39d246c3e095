// The who and doing commands against temporary homes: the status line and
// the perch instance it belongs to, the branch read from a working tree's
// git files, the last activity, and what reaches people and JSON readers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/utf8.h"
#include "commands/operation.h"
#include "commands/outcomes.h"
#include "commands/who.h"
#include "home/git_head.h"
#include "home/perch_record.h"
#include "home/perch_status.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempHome;

// A record of a perch of this process, as zib perch writes it (its start
// text, pid and the pid's start time), in the given working directory.
InfoJson own_record(const std::string& id, std::optional<std::string> cwd = std::nullopt) {
    InfoJson record;
    record.zib_id = id;
    record.started = "2026-03-01T10:00:00Z";
    record.mode = "zib";
    // The pid and its start time are those of the running test, so the record describes a live
    // process and the perch counts as up once its ready marker exists.
    record.pid = test::own_pid();
    record.pid_started = process_start_time(test::own_pid());
    record.session_id = "session-" + id;
    record.state = PerchState::Live;
    record.cwd = std::move(cwd);
    return record;
}

// The perch up: its record and its ready marker.
void bring_up(const fs::path& dir, const InfoJson& record) {
    test::write_file(dir / "info.json", info_json_text(record));
    test::write_file(dir / "ready", "");
}

// The result points into the outcome, so the outcome must outlive it. It is null when no perch has
// the id.
const WhoPerch* find_perch(const WhoOutcome& outcome, const std::string& id) {
    for (const WhoPerch& p : outcome.perches) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

std::optional<std::string> status_of(const Home& home, const std::string& id) {
    // Kept in a local variable because the pointer found next refers into it; the status is copied
    // out before it goes away.
    const WhoOutcome outcome = who_result(home);
    const WhoPerch* perch = find_perch(outcome, id);
    // A perch that is not listed and a perch without a status both give nullopt, so a test that
    // must tell them apart has to look at the outcome itself.
    return perch ? perch->status : std::nullopt;
}

// A failure is recorded here with its message, and the empty outcome returned then also fails any
// comparison the caller makes, without ending the test by an exception.
DoingOutcome doing_ok(const Home& home, const std::string& id,
                      const std::optional<std::string>& status) {
    auto r = doing_result(home, id, status);
    EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error().message : "");
    return r.is_ok() ? r.value() : DoingOutcome{};
}

// Runs an operation as a tool would, its text written through the voice.
struct Ran {
    // Starts as a success with empty texts. A failed operation replaces the result, and the texts
    // stay empty unless the operation showed something.
    Result<Unit, Error> result = Unit{};
    std::string text;
    std::string json;
};

Ran run_operation(const Context& context, std::string_view name, const Args& args,
                  const Voice& voice) {
    // The operation is looked up by name and hands its outcome to the callback, which renders it
    // both ways, so one run gives the text for people and the JSON for tools.
    const auto op = find_operation(name);
    EXPECT_TRUE(op.has_value()) << name;
    Ran ran;
    // EXPECT_TRUE only records the failure and goes on, so this return keeps the empty optional
    // from being dereferenced.
    if (!op) return ran;
    ran.result = op->run(context, args, [&](const Shown& shown) {
        ran.text = shown.text(voice);
        auto json = shown.json_text();
        // A rendering error leaves json empty, which then fails the exact comparison in the test.
        if (json.is_ok()) ran.json = json.value();
        return true;
    });
    return ran;
}

// The command line's escaping, colour left out.
Voice terminal_like_voice() {
    Voice voice = plain_voice();
    // Names and lines share one escaping function, so a control character is escaped whichever of
    // the two the operation uses for a piece of text.
    voice.name = [](std::string_view text) { return escape_for_terminal(text); };
    voice.lines = voice.name;
    return voice;
}

// ---- the status line --------------------------------------------------

TEST(WhoStatus, SetShownChangedAndCleared) {
    TempHome home;
    // The second perch is there to show that a status set for alpha does not appear on its
    // neighbour.
    bring_up(home.zibery() / "alpha", own_record("alpha"));
    bring_up(home.zibery() / "beta", own_record("beta"));

    EXPECT_EQ(doing_ok(home.home(), "alpha", "fixing the build"),
              (DoingOutcome{"alpha", "fixing the build"}));
    EXPECT_EQ(status_of(home.home(), "alpha"), "fixing the build");
    EXPECT_EQ(status_of(home.home(), "beta"), std::nullopt);

    // Leading and trailing spaces and the inner tab come back unchanged: a status is neither
    // trimmed nor folded when it is stored.
    EXPECT_EQ(doing_ok(home.home(), "alpha", "  reviewing\tthe spool  "),
              (DoingOutcome{"alpha", "  reviewing\tthe spool  "}));
    EXPECT_EQ(status_of(home.home(), "alpha"), "  reviewing\tthe spool  ");

    EXPECT_EQ(doing_ok(home.home(), "alpha", std::nullopt), (DoingOutcome{"alpha", std::nullopt}));
    EXPECT_EQ(status_of(home.home(), "alpha"), std::nullopt);
    // Clearing removes the file itself; it does not leave one behind with an empty status.
    EXPECT_FALSE(fs::exists(home.zibery() / "alpha" / "status.json"));
    // Clearing what is not there is no failure.
    EXPECT_EQ(doing_ok(home.home(), "alpha", std::nullopt), (DoingOutcome{"alpha", std::nullopt}));
}

TEST(WhoStatus, LongStatusIsCutAtTwoHundredCodePoints) {
    TempHome home;
    bring_up(home.zibery() / "alpha", own_record("alpha"));
    std::string long_status;
    for (int i = 0; i < 250; ++i) long_status += "\xc3\xa9";  // é, two bytes each
    // The input is 250 characters of two bytes, 500 bytes in all. Two hundred of them take 400
    // bytes, so a cut that counted bytes would keep only 100 characters and fail here.
    const std::string kept = long_status.substr(0, 400);
    EXPECT_EQ(doing_ok(home.home(), "alpha", long_status).status, kept);
    EXPECT_EQ(status_of(home.home(), "alpha"), kept);
    EXPECT_EQ(capped_status("short"), "short");
    // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is the three
    // bytes ef bf bd.
    EXPECT_EQ(capped_status("a\xff"), "a\xef\xbf\xbd");
}

// A status speaks for the instance of the perch it was set for, while that
// instance is up.
TEST(WhoStatus, NotShownOnceThePerchEndedOrAnotherInstanceIsRecorded) {
    struct Case {
        const char* label;
        // The record comes by value, so a row can change one field and write it back while the
        // caller keeps the original for restoring the perch.
        std::function<void(const fs::path& dir, InfoJson record)> after;
    };
    const Case cases[] = {
        {"ready marker gone",
         [](const fs::path& dir, const InfoJson&) { fs::remove(dir / "ready"); }},
        {"process ended",
         [](const fs::path& dir, InfoJson record) {
             // A pid that no running process is expected to have, so the record stays well formed
             // but its process is not there.
             record.pid = static_cast<std::uint32_t>(999999999);
             test::write_file(dir / "info.json", info_json_text(record));
         }},
        {"started again",
         [](const fs::path& dir, InfoJson record) {
             // Only the start text moves, by one hour; the pid and its start time still match.
             // That alone must make it another instance.
             record.started = "2026-03-01T11:00:00Z";
             test::write_file(dir / "info.json", info_json_text(record));
         }},
        {"another process start",
         [](const fs::path& dir, InfoJson record) {
             // The record no longer tells when its process started, so it differs from the
             // instance the status was set for although the pid is the same.
             record.pid_started = std::nullopt;
             test::write_file(dir / "info.json", info_json_text(record));
         }},
        {"record of another tool",
         [](const fs::path& dir, const InfoJson&) {
             test::write_perch_record(dir, "live", std::to_string(test::own_pid()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        const fs::path dir = home.zibery() / "alpha";
        const InfoJson record = own_record("alpha");
        bring_up(dir, record);
        doing_ok(home.home(), "alpha", "busy");
        // Without this check the nullopt expected below could come from a status that was never
        // shown at all.
        ASSERT_EQ(status_of(home.home(), "alpha"), "busy");
        c.after(dir, record);
        EXPECT_EQ(status_of(home.home(), "alpha"), std::nullopt);
        // The same instance recorded and up again: it is back.
        bring_up(dir, record);
        // The status was not set a second time, so its file must have survived the change. Whether
        // it is shown is decided on reading, by comparing it with the current record; a mismatch
        // hides it but does not delete it.
        EXPECT_EQ(status_of(home.home(), "alpha"), "busy");
    }
}

TEST(WhoStatus, AStatusFileThatIsNoStatusIsNotShown) {
    TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    bring_up(dir, own_record("alpha"));
    // In turn: text that is not JSON, a status of the wrong type, a status tied to no perch, an
    // array instead of an object, and a perch with an id but nothing to tell its instance by. Each
    // must read as no status.
    for (const std::string& text :
         {std::string("not json"), std::string("{\"status\":7,\"perch\":{}}"),
          std::string("{\"status\":\"x\"}"), std::string("[]"),
          std::string("{\"status\":\"x\",\"perch\":{\"zib_id\":\"alpha\"}}")}) {
        SCOPED_TRACE(text);
        test::write_file(dir / "status.json", text);
        EXPECT_EQ(status_of(home.home(), "alpha"), std::nullopt);
    }
    // The file has to go first, since a directory of the same name cannot be created beside it.
    // Reading must then cope with a path that exists but is no file.
    fs::remove(dir / "status.json");
    fs::create_directories(dir / "status.json");
    EXPECT_EQ(status_of(home.home(), "alpha"), std::nullopt);
}

TEST(WhoStatus, DoingRefusesWhatItCannotTieToAPerchThatIsUp) {
    TempHome home;
    test::write_perch_record(home.zibery() / "down", "live");  // its process is gone
    fs::create_directories(home.zibery() / "bare");            // no record
    struct Case {
        std::string id;
        std::string error;
    };
    // The first two ids would lead out of the perch's own place if joined to a path, so they are
    // refused as ids before any perch is looked for. The other three are usable ids that fail for
    // different reasons, each with its own message.
    const Case cases[] = {
        {"..", "not a usable perch id: .."},
        {"a/b", "not a usable perch id: a/b"},
        {"ghost", "no perch named ghost"},
        {"down", "perch down is not up: a status is shown only while its perch is"},
        {"bare", "perch bare has no valid record"},
    };
    for (const Case& c : cases) {
        auto r = doing_result(home.home(), c.id, "busy");
        ASSERT_TRUE(r.is_err()) << c.id;
        EXPECT_EQ(r.error().message, c.error);
    }
    // A refusal must leave nothing behind: no directory for an unknown perch and no status file
    // for one that is down.
    EXPECT_FALSE(fs::exists(home.zibery() / "ghost"));
    EXPECT_FALSE(fs::exists(home.zibery() / "down" / "status.json"));
}

TEST(WhoStatus, TheOperationTakesTheCallersPerchAndOneOfStatusOrClear) {
    TempHome home;
    bring_up(home.zibery() / "alpha", own_record("alpha"));
    Context context = home.context();
    const Voice voice = plain_voice();

    Args none;
    // The context names no perch of its own yet and the arguments have no "from", so the operation
    // cannot tell whose status is meant, although the status itself is fine.
    Ran ran = run_operation(context, "doing", {{{"status", std::string("x")}}}, voice);
    ASSERT_TRUE(ran.result.is_err());
    EXPECT_EQ(ran.result.error().code, ErrorCode::Usage);

    context.self = "alpha";
    // Neither argument, a status of blanks only, and both arguments together. With the caller's
    // perch now known, each error must come from the arguments.
    for (const Args& args : {none, Args{{{"status", std::string(" \t ")}}},
                             Args{{{"status", std::string("x")}, {"clear", true}}}}) {
        ran = run_operation(context, "doing", args, voice);
        ASSERT_TRUE(ran.result.is_err());
        EXPECT_EQ(ran.result.error().code, ErrorCode::Usage) << ran.result.error().message;
    }

    ran = run_operation(context, "doing", {{{"status", std::string("writing tests")}}}, voice);
    ASSERT_TRUE(ran.result.is_ok()) << ran.result.error().message;
    EXPECT_EQ(ran.text, "alpha is doing: writing tests\n");
    EXPECT_EQ(ran.json, R"({"zib_id":"alpha","status":"writing tests"})");

    ran = run_operation(context, "doing", {{{"clear", true}}}, voice);
    ASSERT_TRUE(ran.result.is_ok()) << ran.result.error().message;
    EXPECT_EQ(ran.text, "alpha: status cleared\n");
    // A cleared status is written as null rather than left out, so a JSON reader finds the same
    // members after setting and after clearing.
    EXPECT_EQ(ran.json, R"({"zib_id":"alpha","status":null})");

    // --from names another perch than the caller's.
    bring_up(home.zibery() / "beta", own_record("beta"));
    ran =
        run_operation(context, "doing",
                      {{{"status", std::string("on beta")}, {"from", std::string("beta")}}}, voice);
    ASSERT_TRUE(ran.result.is_ok()) << ran.result.error().message;
    EXPECT_EQ(status_of(home.home(), "beta"), "on beta");
    // The caller is still alpha, whose status was cleared above. Finding none here shows that the
    // explicit "from" took precedence and nothing was written for the caller too.
    EXPECT_EQ(status_of(home.home(), "alpha"), std::nullopt);
}

// A status is kept as given; only the text for a terminal escapes it.
TEST(WhoStatus, ControlCharactersAreEscapedOnlyForPeople) {
    TempHome home;
    bring_up(home.zibery() / "alpha", own_record("alpha"));
    // Holds an escape sequence that clears a terminal, a line break that could start a false row,
    // a bell, and U+0085, a control character that takes two bytes (c2 85) in UTF-8.
    const std::string hostile = "done\x1b[2J\r\nrm -rf \x07\xc2\x85";
    Context context = home.context();
    context.self = "alpha";
    const Voice voice = terminal_like_voice();

    Ran ran = run_operation(context, "doing", {{{"status", hostile}}}, voice);
    ASSERT_TRUE(ran.result.is_ok()) << ran.result.error().message;
    EXPECT_EQ(ran.text, "alpha is doing: done\\x1b[2J\\x0d\\x0arm -rf \\x07\\u{85}\n");
    // What is stored must equal the input byte for byte; had the escaping been applied on writing,
    // JSON readers would get the altered text.
    EXPECT_EQ(status_of(home.home(), "alpha"), hostile);

    ran = run_operation(context, "who", {}, voice);
    ASSERT_TRUE(ran.result.is_ok());
    EXPECT_EQ(ran.text.find('\x1b'), std::string::npos) << ran.text;
    EXPECT_EQ(ran.text.find('\r'), std::string::npos) << ran.text;
    EXPECT_NE(ran.text.find("done\\x1b[2J\\x0d\\x0arm -rf \\x07\\u{85}\n"), std::string::npos)
        << ran.text;
    // One header and one row.
    EXPECT_EQ(test::lines_of(ran.text).size(), 2u) << ran.text;
    // The search text stops after the bell, so the test does not settle whether U+0085 appears in
    // the JSON escaped or as its raw bytes.
    EXPECT_NE(ran.json.find(R"("status":"done\u001b[2J\r\nrm -rf \u0007)"), std::string::npos)
        << ran.json;
}

// ---- the branch --------------------------------------------------------

TEST(WhoBranch, ReadFromTheGitFilesOfTheWorkingTree) {
    struct Case {
        const char* label;
        // Given the tree and a directory outside it; returns the directory
        // asked about.
        std::function<fs::path(const fs::path& tree, const fs::path& outside)> setup;
        // Nullopt where no branch can be told: a detached HEAD, or git files that are absent,
        // malformed or too large. None of these is an error.
        std::optional<std::string> branch;
    };
    // Forty hexadecimal digits, the form of a commit id that a detached HEAD holds in place of a
    // "ref:" line.
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    const Case cases[] = {
        {"branch",
         [](const fs::path& tree, const fs::path&) {
             test::write_file(tree / ".git" / "HEAD", "ref: refs/heads/main\n");
             return tree;
         },
         "main"},
        {"branch with slashes, no line end",
         [](const fs::path& tree, const fs::path&) {
             test::write_file(tree / ".git" / "HEAD", "ref: refs/heads/feature/who");
             return tree;
         },
         "feature/who"},
        {"a subdirectory of the tree",
         [](const fs::path& tree, const fs::path&) {
             test::write_file(tree / ".git" / "HEAD", "ref: refs/heads/main\n");
             // There is no .git in src/deep or in src, so the lookup has to climb two levels to
             // reach the tree's own.
             fs::create_directories(tree / "src" / "deep");
             return tree / "src" / "deep";
         },
         "main"},
        {"detached",
         [&](const fs::path& tree, const fs::path&) {
             test::write_file(tree / ".git" / "HEAD", hash + "\n");
             return tree;
         },
         std::nullopt},
        {"gitdir file, relative",
         [](const fs::path& tree, const fs::path&) {
             test::write_file(tree / "repo" / ".git" / "worktrees" / "wt" / "HEAD",
                              "ref: refs/heads/side\n");
             // The relative path counts from the directory that holds the .git file:
             // wt/../repo/.git/worktrees/wt is the directory whose HEAD was written just above.
             test::write_file(tree / "wt" / ".git", "gitdir: ../repo/.git/worktrees/wt\n");
             return tree / "wt";
         },
         "side"},
        {"gitdir file, absolute",
         [](const fs::path& tree, const fs::path& outside) {
             test::write_file(outside / "modules" / "sub" / "HEAD", "ref: refs/heads/sub-main\n");
             // This line has no newline at its end, unlike the relative one, so both forms of the
             // file are covered.
             test::write_file(tree / ".git", "gitdir: " + (outside / "modules" / "sub").string());
             return tree;
         },
         "sub-main"},
        {"gitdir file naming nothing",
         [](const fs::path& tree, const fs::path& outside) {
             test::write_file(tree / ".git", "gitdir: " + (outside / "gone").string() + "\n");
             return tree;
         },
         std::nullopt},
        {"a .git file that is not a gitdir line",
         [](const fs::path& tree, const fs::path&) {
             // The text would be a good HEAD, but a .git file has to point to a git directory, so
             // it must not be read as a branch.
             test::write_file(tree / ".git", "ref: refs/heads/main\n");
             return tree;
         },
         std::nullopt},
        {"HEAD too large",
         [](const fs::path& tree, const fs::path&) {
             // The prefix has 16 bytes and the newline one, which makes 8209 bytes in all. The
             // content is well formed, so only its size can cause the refusal.
             test::write_file(tree / ".git" / "HEAD",
                              "ref: refs/heads/" + std::string(8192, 'x') + "\n");
             return tree;
         },
         std::nullopt},
        {"HEAD not valid text",
         [](const fs::path& tree, const fs::path&) {
             // The prefix is right but the name is not valid UTF-8, so no branch is given instead
             // of a damaged one.
             test::write_file(tree / ".git" / "HEAD", "ref: refs/heads/\xff\n");
             return tree;
         },
         std::nullopt},
        {"HEAD a directory",
         [](const fs::path& tree, const fs::path&) {
             fs::create_directories(tree / ".git" / "HEAD");
             return tree;
         },
         std::nullopt},
        {"no git at all", [](const fs::path& tree, const fs::path&) { return tree; }, std::nullopt},
        {"a directory that is not there",
         [](const fs::path& tree, const fs::path&) { return tree / "missing"; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both directories are new for each row, so git files from one case cannot answer for the
        // next.
        TempDir tree;
        TempDir outside;
        EXPECT_EQ(checked_out_branch(c.setup(tree.path(), outside.path())), c.branch);
    }
}

TEST(WhoBranch, EachPerchShowsTheBranchOfItsRecordedDirectory) {
    TempHome home;
    TempDir tree;
    test::write_file(tree.path() / ".git" / "HEAD", "ref: refs/heads/topic\n");
    // The record holds the directory as text, so the path goes through path_display, and the same
    // text is expected back in the listing.
    const std::string cwd = path_display(tree.path());
    bring_up(home.zibery() / "alpha", own_record("alpha", cwd));
    bring_up(home.zibery() / "beta", own_record("beta"));
    const WhoOutcome outcome = who_result(home.home());
    const WhoPerch* alpha = find_perch(outcome, "alpha");
    const WhoPerch* beta = find_perch(outcome, "beta");
    ASSERT_TRUE(alpha && beta);
    EXPECT_EQ(alpha->cwd, cwd);
    EXPECT_EQ(alpha->branch, "topic");
    // Without a recorded directory there is nowhere to look for a branch. The working directory of
    // the test process must not be used in its place.
    EXPECT_EQ(beta->cwd, std::nullopt);
    EXPECT_EQ(beta->branch, std::nullopt);
}

// ---- the listing -------------------------------------------------------

// The perches and their order are the listing's; each row carries what the
// record tells, and the activity is the newest time among the perch's files.
TEST(WhoList, SamePerchesAsListWithRecordAndActivity) {
    TempHome home;
    const fs::path z = home.zibery();
    // The directory does not exist, yet it must still be listed as recorded; only the branch
    // depends on what is on disk.
    bring_up(z / "beta", own_record("beta", "/nowhere/at/all"));
    test::write_perch_record(z / "alpha", "listener");  // offline
    test::write_perch_record(z / "gamma", "working", std::to_string(test::own_pid()));
    test::write_file(z / "garbled" / "ready", "");  // online, no valid record
    test::write_file(z / "garbled" / "info.json", "[]");
    InfoJson no_session = own_record("delta");
    // An empty session id in the record must come out as no session, not as an empty string, which
    // the check on perches[1] relies on.
    no_session.session_id.clear();
    bring_up(z / "delta", no_session);

    // Turns seconds since the Unix epoch into a file time. The file clock may count from another
    // epoch, so the distance from the system clock's present is added to the file clock's present:
    // a target 100 seconds ahead of one clock lands 100 seconds ahead of the other.
    const auto at = [](std::int64_t seconds) {
        return fs::file_time_type::clock::now() +
               std::chrono::duration_cast<fs::file_time_type::duration>(
                   std::chrono::seconds(seconds) -
                   std::chrono::system_clock::now().time_since_epoch());
    };
    const std::int64_t base = 1'800'000'000;
    fs::last_write_time(z / "beta" / "info.json", at(base));
    fs::last_write_time(z / "beta" / "ready", at(base + 10));
    test::write_file(z / "beta" / "spool.db-wal", "");
    fs::last_write_time(z / "beta" / "spool.db-wal", at(base + 20));
    test::write_file(z / "beta" / "unrelated", "");
    // The newest file of all, but not one of the perch's known files. The activity must therefore
    // be base + 20 from the spool's file, not base + 30.
    fs::last_write_time(z / "beta" / "unrelated", at(base + 30));
    fs::last_write_time(z / "alpha" / "info.json", at(base - 5));

    const WhoOutcome outcome = who_result(home.home());
    std::vector<std::string> ids;
    for (const WhoPerch& p : outcome.perches) ids.push_back(p.id);
    // Perches that are online come first, by id, and alpha follows because it is offline although
    // its id sorts first. The record written for gamma is not expected in the listing.
    EXPECT_EQ(ids, (std::vector<std::string>{"beta", "delta", "garbled", "alpha"}));

    const WhoPerch& beta = outcome.perches[0];
    EXPECT_EQ(beta.state, "live");
    EXPECT_TRUE(beta.online && beta.is_live);
    EXPECT_EQ(beta.session, "session-beta");
    EXPECT_EQ(beta.started, "2026-03-01T10:00:00Z");
    EXPECT_EQ(beta.cwd, "/nowhere/at/all");
    EXPECT_EQ(beta.last_activity, base + 20);
    EXPECT_EQ(outcome.perches[1].session, std::nullopt);
    const WhoPerch& garbled = outcome.perches[2];
    // Comparing the whole struct also shows that each member not named here keeps its default when
    // the record is invalid. The activity is the time the files were written, unknown in advance,
    // so it is taken from the result and only its presence is checked below.
    EXPECT_EQ(garbled, (WhoPerch{.id = "garbled",
                                 .state = "unknown",
                                 .online = true,
                                 .last_activity = garbled.last_activity}));
    EXPECT_TRUE(garbled.last_activity.has_value());
    EXPECT_EQ(outcome.perches[3].last_activity, base - 5);
    EXPECT_FALSE(outcome.perches[3].online);
}

TEST(WhoList, JsonShapeAndTableForPeople) {
    TempHome home;
    TempDir tree;
    test::write_file(tree.path() / ".git" / "HEAD", "ref: refs/heads/main\n");
    bring_up(home.zibery() / "alpha", own_record("alpha", path_display(tree.path())));
    test::write_perch_record(home.zibery() / "offline-one", "listener");
    ASSERT_TRUE(doing_result(home.home(), "alpha", "shipping").is_ok());

    Ran ran = run_operation(home.context(), "who", {}, plain_voice());
    ASSERT_TRUE(ran.result.is_ok());
    const nlohmann::json json = nlohmann::json::parse(ran.json);
    ASSERT_TRUE(json.is_object());
    // Counting the members catches anything added at the top level beside "perches".
    ASSERT_EQ(json.size(), 1u);
    const nlohmann::json& perches = json.at("perches");
    ASSERT_EQ(perches.size(), 2u);
    // The members in the order the record writes them.
    EXPECT_EQ(ran.json.rfind(R"({"perches":[{"id":"alpha","state":"live","is_live":true,)"
                             R"("online":true,"pending":0,"cwd":)",
                             0),
              0u)
        << ran.json;
    EXPECT_EQ(perches[0].at("branch"), "main");
    EXPECT_EQ(perches[0].at("status"), "shipping");
    EXPECT_EQ(perches[0].at("session"), "session-alpha");
    EXPECT_TRUE(perches[0].at("last_activity").is_number_integer());
    EXPECT_EQ(perches[1].at("id"), "offline-one");
    // at() throws when a member is missing, so these lines require the members to be present with
    // a null value, even for a perch that is offline.
    EXPECT_TRUE(perches[1].at("branch").is_null());
    EXPECT_TRUE(perches[1].at("status").is_null());
    EXPECT_TRUE(perches[1].at("cwd").is_null());

    // Columns are as wide as their longest entry plus two spaces: "offline-one" has 11 characters,
    // so STATE starts after 13. The last column has no padding, and a missing branch or status is
    // shown as a dash.
    EXPECT_EQ(ran.text,
              "ID           STATE     ONLINE  PENDING  BRANCH  STATUS\n"
              "alpha        live      yes     0        main    shipping\n"
              "offline-one  listener  no      0        -       -\n");

    // With nothing to list, people get a sentence instead of a bare header, while JSON readers
    // still get the usual object with an empty array.
    TempHome empty;
    ran = run_operation(empty.context(), "who", {}, plain_voice());
    EXPECT_EQ(ran.text, "no perches\n");
    EXPECT_EQ(ran.json, R"({"perches":[]})");
}

}  // namespace
}  // namespace zib
