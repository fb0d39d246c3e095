/*
 * Checks how a perch's info.json is read and written, how the perches of a home are found, and how
 * lines leave the session cache. The record tables write each text over the last in one temporary
 * directory and read it back. Two kinds of reading are set against each other: the full record is
 * rejected for one bad member, while the process readers take pids from an incomplete record but
 * still need well-formed JSON. The helpers record and valid form a pair, one giving a text and the
 * other the value expected from it.
 */
#include "home/perch_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TempHome;
using test::write_file;

// The required members except "pid", in a valid form.
const std::string kRequired =
    R"("zib_id":"alpha","started":"2024-05-01T10:00:00Z","mode":"interactive",)"
    R"("session_id":"s-1","state":"listener")";

// Wraps the required members and more in braces. A comma is put before more, so it must hold at
// least one member and no leading comma. The pid is left to the caller so that a case can choose
// its form.
std::string record(const std::string& more) {
    return "{" + kRequired + "," + more + "}";
}

// Must stay in step with kRequired plus "pid":1234, because expected values are built from it. The
// pid can hold a number or a text, so the number is written with its exact type.
InfoJson base_info() {
    InfoJson info;
    info.zib_id = "alpha";
    info.started = "2024-05-01T10:00:00Z";
    info.mode = "interactive";
    info.pid = std::uint32_t{1234};
    info.session_id = "s-1";
    info.state = PerchState::Listener;
    return info;
}

// Applies change to the base record. The default is an empty function, and calling that would
// throw, hence the test before the call.
std::optional<InfoJson> valid(const std::function<void(InfoJson&)>& change = {}) {
    InfoJson info = base_info();
    if (change) change(info);
    return info;
}

// An empty optional: what both readers give for a text they reject.
const std::optional<InfoJson> kInvalid;

// The replace calls in the table start at the found word and cover its length: 8 characters swap
// the name inside its quotes, while 10 take the quotes along so that the state becomes the number
// 0. substr(0, 40) cuts the text inside the start time, right after "2024-05-01T", leaving an
// unclosed string.
TEST(InfoJsonRecord, ReadsByTheRecordRules) {
    struct Case {
        std::string text;
        std::optional<InfoJson> expected;
    };
    // The expected history entries, in the order of the array. The second is written in the text
    // with its members reversed and an extra one added, neither of which may matter.
    const ProjectHistoryEntry p1{"proj", "main", "2024-01-01", "2024-02-01"};
    const ProjectHistoryEntry p2{"other", "dev", "a", "b"};
    // Required members may be neither missing nor null, while null for an optional text or number
    // reads as absent; project_history may be absent but not null. Numbers must be written as
    // integers in range: 4294967295 is the largest pid and 4294967296 is rejected, as are 1.0 and
    // 1e3 though their values are whole. A repeated member rejects the text even when it is
    // unknown, nested or repeats the same value.
    const std::vector<Case> cases = {
        // Only the required members: optionals none, history empty.
        {record(R"("pid":1234)"), valid()},
        {R"({"state":"listener","pid":1234,"session_id":"s-1","mode":"interactive",)"
         R"("started":"2024-05-01T10:00:00Z","zib_id":"alpha"})",
         valid()},
        // Every member.
        {record(R"("pid":1234,"parent_pid":99,"parent_id":"p","agent_id":"a","cwd":"/w",)"
                R"("project_history":[{"name":"proj","branch":"main","first_seen":"2024-01-01",)"
                R"("last_seen":"2024-02-01"},{"last_seen":"b","first_seen":"a","branch":"dev",)"
                R"("name":"other","note":1}])"),
         valid([&](InfoJson& i) {
             i.parent_pid = 99;
             i.parent_id = "p";
             i.agent_id = "a";
             i.cwd = "/w";
             i.project_history = {p1, p2};
         })},
        // A required member missing.
        {R"({"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})", kInvalid},
        {R"({"zib_id":"z","mode":"m","pid":1,"session_id":"s","state":"live"})", kInvalid},
        {R"({"zib_id":"z","started":"t","pid":1,"session_id":"s","state":"live"})", kInvalid},
        {"{" + kRequired + "}", kInvalid},
        {R"({"zib_id":"z","started":"t","mode":"m","pid":1,"state":"live"})", kInvalid},
        {R"({"zib_id":"z","started":"t","mode":"m","pid":1,"session_id":"s"})", kInvalid},
        // A required member null or of another type.
        {R"({"zib_id":null,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
         kInvalid},
        {R"({"zib_id":"z","started":"t","mode":"m","pid":1,"session_id":null,"state":"live"})",
         kInvalid},
        {R"({"zib_id":"z","started":"t","mode":"m","pid":1,"session_id":"s","state":null})",
         kInvalid},
        {R"({"zib_id":"z","started":5,"mode":"m","pid":1,"session_id":"s","state":"live"})",
         kInvalid},
        // The two forms of the pid and what is neither.
        {record(R"("pid":"1234")"), valid([](InfoJson& i) { i.pid = std::string("1234"); })},
        {record(R"("pid":"")"), valid([](InfoJson& i) { i.pid = std::string(); })},
        {record(R"("pid":0)"), valid([](InfoJson& i) { i.pid = std::uint32_t{0}; })},
        {record(R"("pid":4294967295)"),
         valid([](InfoJson& i) { i.pid = std::uint32_t{4294967295u}; })},
        {record(R"("pid":1.0)"), kInvalid},
        {record(R"("pid":1e3)"), kInvalid},
        {record(R"("pid":-1)"), kInvalid},
        {record(R"("pid":4294967296)"), kInvalid},
        {record(R"("pid":null)"), kInvalid},
        {record(R"("pid":true)"), kInvalid},
        {record(R"("pid":[1])"), kInvalid},
        {record(R"("pid":{"n":1})"), kInvalid},
        // The parent pid: a number, or none when absent or null.
        {record(R"("pid":1234,"parent_pid":null)"), valid()},
        {record(R"("pid":1234,"parent_pid":0)"), valid([](InfoJson& i) { i.parent_pid = 0; })},
        {record(R"("pid":1234,"parent_pid":-1)"), kInvalid},
        {record(R"("pid":1234,"parent_pid":4294967296)"), kInvalid},
        {record(R"("pid":1234,"parent_pid":"7")"), kInvalid},
        {record(R"("pid":1234,"parent_pid":7.0)"), kInvalid},
        // The start times beside the pids: integers of 64 bits, or none when
        // absent or null.
        {record(R"("pid":1234,"pid_started":0)"), valid([](InfoJson& i) { i.pid_started = 0; })},
        {record(R"("pid":1234,"pid_started":18446744073709551615,"parent_pid":7,)"
                R"("parent_pid_started":123456789)"),
         valid([](InfoJson& i) {
             // The largest unsigned 64-bit value, 2^64 - 1; one more is rejected further down, as
             // it no longer fits.
             i.pid_started = 18446744073709551615u;
             i.parent_pid = 7;
             i.parent_pid_started = 123456789;
         })},
        {record(R"("pid":1234,"pid_started":null,"parent_pid_started":null)"), valid()},
        // A start time without a parent pid is kept as written: nothing reads it.
        {record(R"("pid":"p","parent_pid_started":5)"), valid([](InfoJson& i) {
             i.pid = std::string("p");
             i.parent_pid_started = 5;
         })},
        {record(R"("pid":1234,"pid_started":-1)"), kInvalid},
        {record(R"("pid":1234,"pid_started":18446744073709551616)"), kInvalid},
        {record(R"("pid":1234,"pid_started":"5")"), kInvalid},
        {record(R"("pid":1234,"pid_started":5.0)"), kInvalid},
        {record(R"("pid":1234,"pid_started":[5])"), kInvalid},
        {record(R"("pid":1234,"parent_pid":7,"parent_pid_started":1e3)"), kInvalid},
        {record(R"("pid":1234,"parent_pid":7,"parent_pid_started":true)"), kInvalid},
        {record(R"("pid":1234,"pid_started":1,"pid_started":1)"), kInvalid},
        // Optional texts.
        {record(R"("pid":1234,"parent_id":null,"agent_id":null,"cwd":null)"), valid()},
        {record(R"("pid":1234,"parent_id":5)"), kInvalid},
        {record(R"("pid":1234,"cwd":["/w"])"), kInvalid},
        // The state name is matched exactly.
        {"{" + std::string(kRequired).replace(kRequired.find("listener"), 8, "Listener") +
             R"(,"pid":1234})",
         kInvalid},
        {"{" + std::string(kRequired).replace(kRequired.find("listener"), 8, "working") +
             R"(,"pid":1234})",
         valid([](InfoJson& i) { i.state = PerchState::Working; })},
        {"{" + std::string(kRequired).replace(kRequired.find("\"listener\""), 10, "0") +
             R"(,"pid":1234})",
         kInvalid},
        // The project history.
        {record(R"("pid":1234,"project_history":[])"), valid()},
        {record(R"("pid":1234,"project_history":null)"), kInvalid},
        {record(R"("pid":1234,"project_history":{})"), kInvalid},
        {record(R"("pid":1234,"project_history":["proj"])"), kInvalid},
        {record(R"("pid":1234,"project_history":[{"name":"p","branch":"b","first_seen":"f"}])"),
         kInvalid},
        {record(R"("pid":1234,"project_history":[{"name":"p","branch":"b","first_seen":"f",)"
                R"("last_seen":null}])"),
         kInvalid},
        {record(R"("pid":1234,"project_history":[{"name":"p","branch":"b","first_seen":"f",)"
                R"("last_seen":3}])"),
         kInvalid},
        {record(R"("pid":1234,"project_history":[{"name":"p","branch":"b","first_seen":"f",)"
                R"("last_seen":"l","name":"q"}])"),
         kInvalid},
        {record(R"("pid":1234,"project_history":[{"name":"proj","branch":"main",)"
                R"("first_seen":"2024-01-01","last_seen":"2024-02-01"},{}])"),
         kInvalid},
        // Members outside the record are ignored; a repeated member is not.
        {record(R"("pid":1234,"version":3,"extra":{"deep":[null]})"), valid()},
        {record(R"("pid":1234,"pid":1234)"), kInvalid},
        {record(R"("pid":1234,"session_id":"s-2")"), kInvalid},
        {record(R"("pid":1234,"version":1,"version":2)"), kInvalid},
        {record(R"("pid":1234,"extra":{"a":1,"a":1})"), kInvalid},
        // The text itself.
        {record(R"("pid":1234)") + " \r\n\t ", valid()},
        {record(R"("pid":1234)") + "x", kInvalid},
        {record(R"("pid":1234)") + "{}", kInvalid},
        {record("\"pid\":1234,\"cwd\":\"caf\xc3\xa9\""),
         valid([](InfoJson& i) { i.cwd = "caf\xc3\xa9"; })},
        {record("\"pid\":1234,\"cwd\":\"caf\xe9\""), kInvalid},
        {record("\"pid\":1234,\"note\":\"\xff\""), kInvalid},
        {record(R"("pid":1234)").substr(0, 40), kInvalid},
        {"[" + kRequired + "]", kInvalid},
        {"", kInvalid},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        // The text is parsed in memory and then read through the file, which must give the same
        // result. The directory is shared by the cases, so every write replaces the previous
        // record.
        EXPECT_EQ(parse_info_json(c.text), c.expected) << c.text;
        write_file(info_json_path(tmp.path()), c.text);
        EXPECT_EQ(read_info_json(tmp.path()), c.expected) << c.text;
    }
}

TEST(InfoJsonRecord, EveryStateByItsNames) {
    // The three arrays run in parallel: index i holds one state and its two names. A state added
    // here needs its names at the same place in the others, since the loop takes its length from
    // states.
    const PerchState states[] = {PerchState::Listener, PerchState::Capsule, PerchState::Live,
                                 PerchState::Psyche,   PerchState::Spine,   PerchState::Touch,
                                 PerchState::Working};
    const char* const json_names[] = {"listener", "capsule", "live",   "psyche",
                                      "spine",    "touch",   "working"};
    const char* const debug_names[] = {"Listener", "Capsule", "Live",   "Psyche",
                                       "Spine",    "Touch",   "Working"};
    for (std::size_t i = 0; i < std::size(states); ++i) {
        EXPECT_EQ(perch_state_json_name(states[i]), json_names[i]);
        EXPECT_EQ(perch_state_debug_name(states[i]), debug_names[i]);
        const auto info = parse_info_json(R"({"zib_id":"z","started":"t","mode":"m","pid":1,)"
                                          R"("session_id":"s","state":")" +
                                          std::string(json_names[i]) + "\"}");
        ASSERT_TRUE(info.has_value()) << json_names[i];
        EXPECT_EQ(info->state, states[i]);
    }
}

TEST(InfoJsonRecord, PidAndParentPidNeedNoValidRecord) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> pid;
        std::optional<std::uint32_t> parent_pid;
    };
    // These readers keep the low 32 bits of a non-negative integer that fits 64 bits: 4294967296
    // gives 0, 4294967301 gives 5, and 18446744073709551615 gives 4294967295. One more than that
    // no longer fits and gives none, as do fractions, exponents, texts and negative numbers,
    // though -0 is 0. The full record instead rejects a pid above 4294967295. The text must still
    // be one JSON object without repeated members, so a missing brace loses the pid too.
    const std::vector<Case> cases = {
        {record(R"("pid":1234,"parent_pid":7)"), 1234, 7},
        {R"({"pid":77})", 77, std::nullopt},  // no valid record, still a pid
        {R"({"parent_pid":8,"state":"Listener"})", std::nullopt, 8},
        {R"({"pid":"1234","parent_pid":"7"})", std::nullopt, std::nullopt},
        {R"({"pid":0})", 0, std::nullopt},
        {R"({"pid":-0})", 0, std::nullopt},
        {R"({"pid":-1,"parent_pid":-1})", std::nullopt, std::nullopt},
        {R"({"pid":4294967295})", 4294967295u, std::nullopt},
        {R"({"pid":4294967296})", 0, std::nullopt},
        {R"({"pid":4294967301})", 5, std::nullopt},
        {R"({"pid":18446744073709551615})", 4294967295u, std::nullopt},
        {R"({"pid":18446744073709551616})", std::nullopt, std::nullopt},
        {R"({"pid":1.0,"parent_pid":1e3})", std::nullopt, std::nullopt},
        {R"({"pid":null,"parent_pid":null})", std::nullopt, std::nullopt},
        {R"({"pid":true,"parent_pid":[1]})", std::nullopt, std::nullopt},
        {R"({"other":1})", std::nullopt, std::nullopt},
        {R"([{"pid":1}])", std::nullopt, std::nullopt},
        {"1234", std::nullopt, std::nullopt},
        {R"({"pid":1,"pid":2})", std::nullopt, std::nullopt},
        {R"({"pid":12)", std::nullopt, std::nullopt},
        {R"({"pid":12} x)", std::nullopt, std::nullopt},
        {"{\"pid\":12,\"x\":\"\xff\"}", std::nullopt, std::nullopt},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        write_file(info_json_path(tmp.path()), c.text);
        EXPECT_EQ(read_info_pid(tmp.path()), c.pid) << c.text;
        EXPECT_EQ(read_info_parent_pid(tmp.path()), c.parent_pid) << c.text;
    }
}

// What zib perch writes is read back as it was: the start times too, and a
// record without them (as other tools write it) has none in its text.
TEST(InfoJsonRecord, TheWrittenRecordReadsBackWithItsStartTimes) {
    const std::vector<std::pair<const char*, std::function<void(InfoJson&)>>> cases = {
        {"no start times", {}},
        {"own start time", [](InfoJson& i) { i.pid_started = 18446744073709551615u; }},
        {"both start times",
         [](InfoJson& i) {
             // Zero is a start time like any other and must be written, not taken for absent.
             i.pid_started = 0;
             i.parent_pid = 42;
             // This is 2^53 + 1; a reader going through a double would give 9007199254740992.
             i.parent_pid_started = 9007199254740993u;  // not exact as a double
         }},
        {"text pid with a start time",
         [](InfoJson& i) {
             i.pid = std::string("p");
             i.pid_started = 7;
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        const auto info = valid(change);
        const std::string text = info_json_text(*info);
        EXPECT_EQ(parse_info_json(text), info) << text;
        // The opening quote is part of the search. Without it, pid_started would also be found
        // inside parent_pid_started.
        EXPECT_EQ(text.find("\"pid_started\"") != std::string::npos, info->pid_started.has_value());
        EXPECT_EQ(text.find("\"parent_pid_started\"") != std::string::npos,
                  info->parent_pid_started.has_value());
    }
}

// The processes of a record read as integers: the pid as read_info_pid
// reads it, with the start time beside it when that is an integer of 64
// bits, whether or not the rest makes a valid record.
TEST(InfoJsonRecord, RecordedProcessesNeedNoValidRecord) {
    using P = RecordedProcess;
    struct Case {
        std::string text;
        RecordedProcesses expected;
    };
    // A start time counts only beside a usable pid: alone, or next to the text "77", it gives no
    // process. An unusable start time costs only itself and leaves the pid. Pids are cut to 32
    // bits, so 4294967301 is 5, while 18446744073709551615 is kept whole as a start time. A
    // repeated member or a missing brace empties both processes.
    const std::vector<Case> cases = {
        {record(R"("pid":1234,"pid_started":5,"parent_pid":7,"parent_pid_started":6)"),
         {P{1234, 5}, P{7, 6}}},
        {record(R"("pid":1234,"parent_pid":7)"), {P{1234, std::nullopt}, P{7, std::nullopt}}},
        {R"({"pid":77,"pid_started":18446744073709551615})", {P{77, 18446744073709551615u}, {}}},
        {R"({"pid":4294967301,"pid_started":1})", {P{5, 1}, {}}},
        {R"({"parent_pid":8,"parent_pid_started":9})", {std::nullopt, P{8, 9}}},
        {R"({"pid_started":9})", {}},
        // A start time of any other form is none: the pid alone.
        {R"({"pid":77,"pid_started":"5"})", {P{77, std::nullopt}, {}}},
        {R"({"pid":77,"pid_started":-5})", {P{77, std::nullopt}, {}}},
        {R"({"pid":77,"pid_started":5.0})", {P{77, std::nullopt}, {}}},
        {R"({"pid":77,"pid_started":18446744073709551616})", {P{77, std::nullopt}, {}}},
        {R"({"pid":77,"pid_started":null})", {P{77, std::nullopt}, {}}},
        {R"({"pid":"77","pid_started":5})", {}},
        {R"({"pid":77,"pid_started":5,"pid_started":5})", {}},
        {R"({"pid":77,"pid_started":5)", {}},
        {"[77]", {}},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        write_file(info_json_path(tmp.path()), c.text);
        EXPECT_TRUE(read_info_processes(tmp.path()) == c.expected) << c.text;
    }
    EXPECT_TRUE(read_info_processes(tmp.path() / "missing") == RecordedProcesses{});
}

TEST(InfoJsonRecord, HostileFilesGiveNone) {
    std::string garbage;
    // A fixed formula, so that a failure can be repeated. The multiplier is odd, so 256 steps in a
    // row pass through all 256 byte values; the largest product, 65535 * 7919 = 518971665, fits a
    // 32-bit int.
    for (int i = 0; i < 1 << 16; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) & 0xff));
    TempDir tmp;
    // 20 MB of a text never closed, once through each kind of reading (the
    // parent pid is read like the pid).
    write_file(info_json_path(tmp.path()),
               R"({"pid":1234,"parent_pid":1,"pad":")" + std::string(20u << 20, 'a'));
    EXPECT_EQ(read_info_json(tmp.path()), std::nullopt);
    EXPECT_EQ(read_info_pid(tmp.path()), std::nullopt);

    // The nested text is well formed and has a pid, so its rejection shows that depth is limited;
    // the readers must return none for it and not exhaust the stack. The NUL is added through its
    // own string because a literal would end there, and what follows the object makes the text
    // invalid.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"100000 [", std::string(100000, '[')},
        {"100000 nested",
         "{\"pid\":1,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"binary garbage", garbage},
        {"NUL", std::string(R"({"pid":1})") + std::string(1, '\0') + "garbage"},
    };
    for (const auto& [what, text] : files) {
        write_file(info_json_path(tmp.path()), text);
        EXPECT_EQ(read_info_json(tmp.path()), std::nullopt) << what;
        EXPECT_EQ(read_info_pid(tmp.path()), std::nullopt) << what;
        EXPECT_EQ(read_info_parent_pid(tmp.path()), std::nullopt) << what;
    }
    const fs::path missing = tmp.path() / "missing";
    EXPECT_EQ(read_info_json(missing), std::nullopt);
    EXPECT_EQ(read_info_pid(missing), std::nullopt);
    EXPECT_EQ(read_info_parent_pid(missing), std::nullopt);
    const fs::path directory = tmp.path() / "dir";
    // info.json is itself a directory here: the path exists but cannot be read as a file.
    fs::create_directories(info_json_path(directory));
    EXPECT_EQ(read_info_json(directory), std::nullopt);
    EXPECT_EQ(read_info_pid(directory), std::nullopt);
}

TEST(InfoJsonRecord, Paths) {
    EXPECT_EQ(info_json_path(fs::path("z") / "a"), fs::path("z") / "a" / "info.json");
    EXPECT_EQ(ready_marker_path(fs::path("z") / "a"), fs::path("z") / "a" / "ready");
}

class ScanPerches : public ::testing::Test {
  protected:
    // Writes a valid record in the directory rel under the zibery, nested perches included. The
    // zib_id goes into the text unescaped. Its default matches no directory name used here, so a
    // test that relies on it also shows that a perch's id comes from its directory.
    void perch(const fs::path& rel, std::string_view zib_id = "whatever") {
        write_file(info_json_path(home.zibery() / rel),
                   R"({"zib_id":")" + std::string(zib_id) +
                       R"(","started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})");
    }
    std::vector<std::pair<std::string, fs::path>> scanned() {
        std::vector<std::pair<std::string, fs::path>> out;
        for (const PerchEntry& e : scan_perches(home.home())) out.emplace_back(e.id, e.dir);
        return out;
    }
    TempHome home;
};

TEST_F(ScanPerches, NestedCopyWinsAndChildrenFollowTheirParent) {
    const fs::path z = home.zibery();
    perch("alpha", "alpha");
    perch("beta", "beta");
    // Now alpha exists both flat and under beta; the nested copy is the one that must remain.
    perch(fs::path("beta") / "nested" / "alpha", "alpha");
    perch(fs::path("beta") / "nested" / "beta-w1", "beta-w1");
    perch(fs::path("gamma") / "nested" / "gamma-psyche");  // gamma itself has no record
    fs::create_directories(z / "empty");
    // A record without its other required members is invalid, so broken gets no row, just like
    // empty, which has no record at all.
    write_file(info_json_path(z / "broken"), R"({"zib_id":"broken"})");
    write_file(z / "stray.txt", "x");
    write_file(z / "beta" / "nested" / "stray.txt", "x");
    perch(fs::path("beta") / "nested" / "beta-w2" / "nested" / "deep");  // one level only

    const auto rows = scanned();
    // The order of a directory listing is not fixed, so a sorted copy is compared while rows keeps
    // the order for the checks below.
    std::vector<std::pair<std::string, fs::path>> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::pair<std::string, fs::path>> expected = {
        {"alpha", z / "beta" / "nested" / "alpha"},
        {"beta", z / "beta"},
        {"beta-w1", z / "beta" / "nested" / "beta-w1"},
        {"gamma-psyche", z / "gamma" / "nested" / "gamma-psyche"},
    };
    EXPECT_EQ(sorted, expected);

    // Listing order, each parent followed by its own nested perches.
    const auto at = [&](const std::string& id) {
        // Gives the index of the id, or the number of rows when it is absent.
        return std::find_if(rows.begin(), rows.end(),
                            [&](const auto& r) { return r.first == id; }) -
               rows.begin();
    };
    // alpha and beta-w1 are beta's two nested perches, so they must be neighbours in either order,
    // with beta before both. A row of another parent between them would make the distance 2.
    EXPECT_EQ(std::abs(at("alpha") - at("beta-w1")), 1);
    EXPECT_LT(at("beta"), at("alpha"));
    EXPECT_LT(at("beta"), at("beta-w1"));
}

// A flat copy gives way only to a nested one. alpha has none and stays, and the two nested gammas,
// under parents without records, do not displace each other.
TEST_F(ScanPerches, IdIsTheDirectoryNameAndFlatCopyAloneIsKept) {
    perch("alpha", "not-alpha");
    perch(fs::path("beta") / "nested" / "gamma");
    perch(fs::path("delta") / "nested" / "gamma");  // two nested copies: both stay
    const auto rows = scan_perches(home.home());
    ASSERT_EQ(rows.size(), 3u);
    const auto alpha =
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "alpha"; });
    ASSERT_NE(alpha, rows.end());
    // The id comes from the directory, while the record keeps the zib_id it was written with.
    EXPECT_EQ(alpha->info.zib_id, "not-alpha");
    EXPECT_EQ(alpha->dir, home.zibery() / "alpha");
    EXPECT_EQ(
        std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "gamma"; }), 2);
}

// The zibery directory is there after the scan even when no perch was added.
TEST_F(ScanPerches, EmptyZiberyGivesNoRows) {
    EXPECT_TRUE(scan_perches(home.home()).empty());
    EXPECT_TRUE(fs::is_directory(home.zibery()));
}

TEST(SessionCache, ForgetRemovesTheLinesOfThatPerch) {
    struct Case {
        std::string before;
        std::string after;
    };
    // A line goes when it ends in a tab and the exact id: beta, tab, alpha is removed, while
    // xalpha, alpha with a blank after it and alpha without a tab stay. The remaining lines are
    // written with a plain line feed, so CRLF becomes LF and a last line without an end gets one.
    // Blank lines are kept: of four lines, one removed leaves three line feeds.
    const Case cases[] = {
        {"s1\talpha\ns2\tbeta\n", "s2\tbeta\n"},
        {"s1\talpha\r\ns2\tbeta\r\n", "s2\tbeta\n"},
        {"s2\tbeta", "s2\tbeta\n"},
        {"s3\txalpha\ns4\tbeta\talpha\n", "s3\txalpha\n"},
        {"alpha\ns5\talpha \n\talpha\n", "alpha\ns5\talpha \n"},
        {"s1\talpha\r", "s1\talpha\r\n"},  // a CR without LF stays in the line
        {"\n\ns1\talpha\n\n", "\n\n\n"},
        {"s1\talpha\ns2\talpha", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        TempHome home;
        write_file(session_cache_path(home.home()), c.before);
        forget_session_cache_entry(home.home(), "alpha");
        // Even when no line is left, as in the case with two alpha lines, the file must remain,
        // empty, and not be removed.
        ASSERT_TRUE(fs::is_regular_file(session_cache_path(home.home()))) << c.before;
        EXPECT_EQ(test::read_file(session_cache_path(home.home())), c.after) << c.before;
    }
}

TEST(SessionCache, MissingOrUnreadableCacheIsLeftAlone) {
    TempHome home;
    EXPECT_EQ(session_cache_path(home.home()), home.zibery() / ".session-cache");
    // Neither forgetting an entry nor clearing may fail on a missing cache, and forgetting must
    // not create one.
    forget_session_cache_entry(home.home(), "alpha");
    EXPECT_FALSE(fs::exists(session_cache_path(home.home())));
    clear_session_cache(home.home());

    write_file(session_cache_path(home.home()), "s1\talpha\n\xff\n");  // not text: untouched
    forget_session_cache_entry(home.home(), "alpha");
    EXPECT_EQ(test::read_file(session_cache_path(home.home())), "s1\talpha\n\xff\n");

    // Unlike forgetting, clearing does not depend on the content: the unreadable cache goes, and
    // its directory stays.
    clear_session_cache(home.home());
    EXPECT_FALSE(fs::exists(session_cache_path(home.home())));
    EXPECT_TRUE(fs::is_directory(home.zibery()));
}

}  // namespace
}  // namespace zib
