/*
 * Checks how the liveness probes decide whether a process or a perch is up. It starts with bare
 * pids and their start times, goes on to a wrapper's pid file and a perch directory with its ready
 * marker and info.json, and ends with the rule that ties a recorded pid to its start time. The
 * positive cases lean on the one process certain to be running, the test itself, so no child is
 * started. Cases that touch files build them in a temporary home and then ask the probes about
 * that home or a directory in it.
 */
#include "base/process.h"
#include "home/liveness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::TempHome;
using test::write_file;

// The argument goes in as raw JSON, not as a value: 0 gives a number, while a text pid must bring
// its own quotes, as in R"("x")". That lets callers also write forms such as a float.
std::string record_with_pid(const std::string& pid_json) {
    return test::perch_record_text("p", "live", pid_json);
}

TEST(ProcessProbe, OwnProcessIsAliveAndPidZeroIsNot) {
    EXPECT_TRUE(is_pid_alive(test::own_pid()));
    EXPECT_FALSE(is_pid_alive(0));
    terminate_pid(0);  // returns quietly
}

// The start time serves as an identity, so repeated calls must agree exactly. A pid without a
// process has to give an empty result rather than a time of zero, which could be mistaken for a
// recorded one.
TEST(ProcessProbe, OwnStartTimeIsTheSameOnEveryCall) {
    const auto started = process_start_time(test::own_pid());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(process_start_time(current_pid()), started);
    EXPECT_FALSE(process_start_time(0).has_value());
    EXPECT_FALSE(process_start_time(4294967295u).has_value());
}

TEST(PsycheWrapperAlive, ReadsThePidFile) {
    const std::string me = std::to_string(test::own_pid());
    struct Case {
        std::string content;
        bool alive;
    };
    // Blanks around the number are dropped, Unicode ones included, and one leading plus and
    // leading zeros are accepted. Anything else beside the digits makes the content no pid, even
    // when the test's own live pid is in it. 4294967296 is 2^32, one past the largest 32-bit
    // value, and 0 is a number but names no process.
    const Case cases[] = {
        {me, true},
        {me + "\r\n", true},
        {"+" + me, true},
        {" \t" + me + "\n\n", true},
        {"\xC2\xA0" + me + "\xE2\x80\x83", true},  // no-break space, em space
        {"0" + me, true},
        {"12 34", false},
        {me + " " + me, false},
        {"-5", false},
        {"-" + me, false},
        {"++" + me, false},
        {"0x10", false},
        {me + "x", false},
        {me + ".0", false},
        {"", false},
        {" \r\n", false},
        {"+", false},
        {"0", false},
        {"4294967296", false},
        {me + "\xff", false},
        {"\xff" + me, false},
    };
    TempHome home;
    for (const Case& c : cases) {
        write_file(psyche_wrapper_pid_path(home.home(), "alpha"), c.content);
        EXPECT_EQ(psyche_wrapper_alive(home.home(), "alpha"), c.alive) << c.content;
    }
}

// Asking about a wrapper has a side effect: the status directory exists afterwards even though no
// pid file was found. The second half shows that a live pid stored for one id says nothing about
// another.
TEST(PsycheWrapperAlive, MissingFileIsFalseAndLeavesTheStatusDirectory) {
    TempHome home;
    ASSERT_FALSE(fs::exists(home.root() / "status"));
    EXPECT_FALSE(psyche_wrapper_alive(home.home(), "alpha"));
    EXPECT_TRUE(fs::is_directory(home.root() / "status"));
    write_file(psyche_wrapper_pid_path(home.home(), "beta"), std::to_string(test::own_pid()));
    EXPECT_FALSE(psyche_wrapper_alive(home.home(), "alpha"));
    EXPECT_TRUE(psyche_wrapper_alive(home.home(), "beta"));
}

TEST(PerchOnline, ReadyMarkerAndRecordDecide) {
    struct Case {
        const char* what;
        bool ready;
        std::string info;  // empty: no info.json
        bool online;
    };
    // Being online takes both the marker and a record that can be read. A text pid cannot be
    // probed, so with the marker in place it counts as online, even when empty. A numeric pid must
    // name a running process. The records with a missing state or a float pid carry the test's own
    // pid, so their false can only come from the record being rejected.
    const Case cases[] = {
        {"own pid", true, record_with_pid(std::to_string(test::own_pid())), true},
        {"text pid without a process", true, record_with_pid(R"("no-such-process")"), true},
        {"empty text pid", true, record_with_pid(R"("")"), true},
        {"no ready marker", false, record_with_pid(std::to_string(test::own_pid())), false},
        {"no ready marker, text pid", false, record_with_pid(R"("x")"), false},
        {"pid 0", true, record_with_pid("0"), false},
        {"no record", true, "", false},
        {"missing state", true,
         R"({"zib_id":"p","started":"t","mode":"m","session_id":"s","pid":)" +
             std::to_string(test::own_pid()) + "}",
         false},
        {"pid as float", true, record_with_pid(std::to_string(test::own_pid()) + ".0"), false},
        {"not JSON", true, "ready", false},
    };
    for (const Case& c : cases) {
        // A fresh home for each case keeps a marker or record of an earlier case from deciding a
        // later one.
        TempHome home;
        const fs::path dir = home.zibery() / "perch";
        fs::create_directories(dir);
        if (c.ready) write_file(ready_marker_path(dir), "");
        if (!c.info.empty()) write_file(info_json_path(dir), c.info);
        EXPECT_EQ(is_perch_dir_online(dir), c.online) << c.what;
        EXPECT_EQ(is_flat_perch_online(home.home(), "perch"), c.online) << c.what;
        EXPECT_FALSE(is_flat_perch_online(home.home(), "other")) << c.what;
    }
}

TEST(PerchOnline, OnlyThePidCountsNotTheParentPid) {
    TempHome home;
    const fs::path dir = nested_perch_dir(home.home(), "parent", "parent-psyche");
    write_file(ready_marker_path(dir), "");
    // The pid is 0 and the parent pid is this running process, so the perch would come out online
    // if the parent were counted.
    write_file(info_json_path(dir), test::perch_record_text("p", "live", "0", test::own_pid()));
    EXPECT_FALSE(is_perch_dir_online(dir));
    EXPECT_FALSE(
        is_flat_perch_online(home.home(), "parent-psyche"));  // the nested copy is not the flat one
}

// With the record in hand the file is not read again: the answer follows
// the record given, whatever info.json holds by then.
TEST(PerchOnline, ARecordInHandDecidesInsteadOfTheFile) {
    TempHome home;
    const fs::path dir = home.zibery() / "perch";
    // The file says pid 0 from here to the end, so a true answer below can only come from the
    // record passed in.
    write_file(info_json_path(dir), record_with_pid("0"));
    const auto dead = parse_info_json(record_with_pid("0"));
    const auto text_pid = parse_info_json(record_with_pid(R"("p")"));
    ASSERT_TRUE(dead && text_pid);
    EXPECT_FALSE(is_perch_dir_online(dir, *text_pid));  // no ready marker
    write_file(ready_marker_path(dir), "");
    EXPECT_TRUE(is_perch_dir_online(dir, *text_pid));
    EXPECT_FALSE(is_perch_dir_online(dir, *dead));
    EXPECT_FALSE(is_perch_dir_online(dir));
}

// ---- the identity rule ----------------------------------------------------

// This process as a record names it: its pid, with its own start time, with
// one that is not its own (as when the pid went to this process after the
// recorded one ended), and without one (a record of another tool).
struct Identity {
    const char* what;
    std::optional<test::RecordedPid> process;  // none: a pid no process has
    bool alive;
};

std::vector<Identity> identities() {
    const std::uint32_t me = test::own_pid();
    const std::uint64_t since = process_start_time(me).value_or(0);
    // The wrong start times are one unit off in either direction, so a match must be exact; a test
    // for "not later than" would let one of them through. Without a recorded start time the pid
    // alone decides.
    return {
        {"own pid, own start time", test::RecordedPid{me, since}, true},
        {"own pid, a later start time", test::RecordedPid{me, since + 1}, false},
        {"own pid, an earlier start time", test::RecordedPid{me, since - 1}, false},
        {"own pid, no start time", test::RecordedPid{me, std::nullopt}, true},
        {"no such pid, no start time", std::nullopt, false},
    };
}

TEST(IdentityRule, APidCountsOnlyWithTheStartTimeRecordedForIt) {
    // The table falls back to a start time of 0 when the probe gives none, which would make its
    // cases meaningless, so this is checked first.
    ASSERT_TRUE(process_start_time(test::own_pid()).has_value());
    for (const Identity& c : identities()) {
        SCOPED_TRACE(c.what);
        const test::RecordedPid p = c.process.value_or(test::RecordedPid{999999999u, std::nullopt});
        EXPECT_EQ(is_recorded_process_alive(p.pid, p.started), c.alive);
        EXPECT_EQ(has_recorded_process_ended(p.pid, p.started), !c.alive);
    }
    EXPECT_FALSE(is_recorded_process_alive(0, std::nullopt));
    // Pid 0 counts as ended even when a start time is supplied with it.
    EXPECT_TRUE(has_recorded_process_ended(0, 0));
}

// Every liveness test goes by the rule, for the pid and for the parent pid:
// a ready perch whose recorded process is not the one that has its pid now
// is down for each of them.
TEST(IdentityRule, EveryLivenessTestGoesByIt) {
    const std::uint32_t dead = 999999999u;
    for (const Identity& c : identities()) {
        // The case without a process has no pid to write into a record.
        if (!c.process) continue;
        SCOPED_TRACE(c.what);
        for (const bool as_parent : {false, true}) {
            SCOPED_TRACE(as_parent ? "as the parent pid" : "as the pid");
            TempHome home;
            const fs::path dir = home.zibery() / "alpha";
            if (as_parent) {
                // The perch's own pid is one that no process has, so only the parent's identity
                // can make the perch live.
                test::write_identified_record(dir, "listener", {dead, 1}, c.process);
            } else {
                test::write_identified_record(dir, "listener", *c.process);
            }
            write_file(ready_marker_path(dir), "");
            const auto record = read_info_json(dir);
            ASSERT_TRUE(record.has_value());
            // Test 1 takes the pid alone, never the parent's.
            EXPECT_EQ(is_perch_dir_online(dir), c.alive && !as_parent);
            EXPECT_EQ(is_perch_dir_online(dir, *record), c.alive && !as_parent);
            EXPECT_EQ(is_online_by_pid_or_parent(dir, record), c.alive);
            // Without a record in hand the answer must still match the one on disk.
            EXPECT_EQ(is_online_by_pid_or_parent(dir, std::nullopt), c.alive);
            // No wrapper pid file was written for this id, so the recorded process alone decides.
            EXPECT_EQ(is_kept_alive_by_process_or_wrapper(home.home(), dir, "alpha"), c.alive);
            EXPECT_EQ(is_send_target_live(dir), c.alive);
        }
    }
}

// A registry row's process is the one a perch record of its id names with
// that pid, when some record does.
TEST(IdentityRule, ARegisteredProcessIsTheOneItsPerchRecordNames) {
    const std::uint32_t me = test::own_pid();
    const std::uint64_t since = process_start_time(me).value_or(0);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, test::RecordedPid>> records;  // dir below the zibery
        bool alive;
    };
    // A record matters only if it is for this id and names this pid; otherwise the running pid is
    // enough. When several records qualify, one matching start time suffices, as in the last case,
    // where the nested record outweighs the mismatched flat one.
    const Case cases[] = {
        {"no record", {}, true},
        {"the record gives its start time", {{"alpha", {me, since}}}, true},
        {"the record gives another start time", {{"alpha", {me, since + 1}}}, false},
        {"the record has no start time", {{"alpha", {me, std::nullopt}}}, true},
        {"the record names another pid", {{"alpha", {me + 1, since + 1}}}, true},
        {"only another id's record gives another start time", {{"beta", {me, since + 1}}}, true},
        {"a nested record gives another start time",
         {{"beta/nested/alpha", {me, since + 1}}},
         false},
        {"one of two records gives its start time",
         {{"alpha", {me, since + 1}}, {"beta/nested/alpha", {me, since}}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path zibery = home.zibery();
        fs::create_directories(zibery);
        for (const auto& [dir, process] : c.records) {
            test::write_identified_record(zibery / dir, "listener", process);
        }
        EXPECT_EQ(is_registered_process_alive(zibery, "alpha", me), c.alive);
        // The same question is asked with the start times collected beforehand, and both forms
        // must agree.
        EXPECT_EQ(is_registered_process_alive("alpha", me, recorded_starts(zibery)), c.alive);
        EXPECT_FALSE(is_registered_process_alive(zibery, "alpha", 999999999u));
    }
}

}  // namespace
}  // namespace zib
