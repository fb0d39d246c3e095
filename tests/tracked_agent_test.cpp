/*
 * Checks how a short summary of an agent (start time, machine, project) is found from two possible
 * records on disk. The tracked record is strict: one missing or mistyped member makes the parser
 * return nothing, and the summary then turns to the perch record. The perch record is read
 * leniently, giving a summary even when its members are absent or of the wrong type, as long as
 * the text is acceptable JSON. The tests cover the path of the tracked record, its parsing, and
 * then the choice between both files.
 */
#include "home/tracked_agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempHome;
using test::write_file;

// Passed in as the name of the local machine. It appears in a summary only when that came from the
// perch record; a tracked record brings its own last_machine_name.
constexpr const char* kMachine = "BOX-7";

// The tracked record and the perch record of agent "alpha" under a home.
fs::path tracked_record(const TempHome& home) {
    // Spelled out by hand rather than taken from tracked_agent_info_path, so that the path test
    // compares against an independent value.
    return home.root() / "psyches" / "tracked" / "agents" / "alpha" / "info.json";
}
fs::path perch_record(const TempHome& home) {
    return home.zibery() / "alpha" / "info.json";
}

// A perch record that would give a different summary than any tracked one.
constexpr const char* kPerchRecord =
    R"({"zib_id":"alpha","started":"P-START","project_history":[{"name":"perch-proj"}]})";

TEST(TrackedAgentRecord, PathIsUnderTrackedAgents) {
    TempHome home;
    const fs::path path = tracked_agent_info_path(home.home(), "alpha");
    EXPECT_EQ(path, tracked_record(home));
    EXPECT_TRUE(fs::is_directory(home.root() / "psyches" / "tracked"));
    // Asking for the path must not create the agent's own directory, although the "tracked"
    // directory above it exists by now.
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST(TrackedAgentRecord, ParsesByTheRecordRules) {
    // The three required members without the surrounding braces, so that each case can add members
    // before or after them.
    const std::string kHead = R"("agent_id":"alpha","last_started":"S","last_machine_name":"M")";
    // The expected result when only the required members are given: no project and two empty
    // histories. A null project and empty arrays must give exactly the same value.
    TrackedAgentInfo minimal{"alpha", "S", "M", std::nullopt, {}, {}};
    TrackedAgentInfo full = minimal;
    full.last_project_name = "proj";
    // Entries keep the order of the file, M before N. The JSON below shuffles the keys inside
    // them, which must make no difference.
    full.machine_history = {{"M", "f1", "l1"}, {"N", "f2", "l2"}};
    full.project_history = {{"proj", "main", "f", "l"}};
    struct Case {
        std::string name;
        std::string text;
        std::optional<TrackedAgentInfo> expected;
    };
    // Extra keys are accepted at the top level and inside history entries, but a fault anywhere
    // refuses the whole record, even one deep in a single history entry. A null is allowed for
    // last_project_name, yet not for a required text or a history. White space may follow the
    // object, while a second value such as {} may not.
    const std::vector<Case> cases = {
        {"required only", "{" + kHead + "}", minimal},
        {"null project, empty histories",
         "{" + kHead + R"(,"last_project_name":null,"machine_history":[],"project_history":[]})",
         minimal},
        {"every member, any order, extra keys",
         R"({"project_history":[{"last_seen":"l","first_seen":"f","branch":"main","name":"proj"}],)"
         R"("machine_history":[{"name":"M","first_seen":"f1","last_seen":"l1","x":0},)"
         R"({"last_seen":"l2","first_seen":"f2","name":"N"}],"last_project_name":"proj",)"
         R"("extra":{"deep":[true]},)" +
             kHead + "}",
         full},
        {"trailing white space", "{" + kHead + "}\n\t ", minimal},
        {"missing agent_id", R"({"last_started":"S","last_machine_name":"M"})", std::nullopt},
        {"missing last_started", R"({"agent_id":"a","last_machine_name":"M"})", std::nullopt},
        {"missing last_machine_name", R"({"agent_id":"a","last_started":"S"})", std::nullopt},
        {"null required text", R"({"agent_id":"a","last_started":null,"last_machine_name":"M"})",
         std::nullopt},
        {"number for a text", "{" + kHead + R"(,"last_project_name":3})", std::nullopt},
        {"machine entry without first_seen",
         "{" + kHead + R"(,"machine_history":[{"name":"M","last_seen":"l"}]})", std::nullopt},
        {"project entry without branch",
         "{" + kHead + R"(,"project_history":[{"name":"p","first_seen":"f","last_seen":"l"}]})",
         std::nullopt},
        {"history is null", "{" + kHead + R"(,"machine_history":null})", std::nullopt},
        {"history is an object", "{" + kHead + R"(,"project_history":{}})", std::nullopt},
        {"repeated key", "{" + kHead + R"(,"agent_id":"b"})", std::nullopt},
        {"repeated key inside a history entry",
         "{" + kHead +
             R"(,"machine_history":[{"name":"M","name":"N","first_seen":"f","last_seen":"l"}]})",
         std::nullopt},
        {"trailing content", "{" + kHead + "} {}", std::nullopt},
        {"array", "[]", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_tracked_agent_info(c.text), c.expected);
    }
}

TEST(TrackedAgentSummary, ComesFromTheTrackedRecordOrThePerchRecord) {
    struct Case {
        std::string name;
        std::optional<std::string> tracked;  // nothing: no tracked record
        std::optional<std::string> perch;    // nothing: no perch record
        std::optional<TrackedAgentSummary> expected;
    };
    // Its start time, machine and project all differ from those of kPerchRecord and kMachine, so
    // the expected summary shows which source was used.
    const std::string kValid =
        R"({"agent_id":"alpha","last_started":"T-START","last_machine_name":"far-box",)"
        R"("last_project_name":"t-proj"})";
    // Only the first entry of a perch record's project_history counts, either as a plain text or
    // as the "name" of an object. If it is unusable there is no project: ["","later"] gives none
    // rather than "later". A "started" that is not a text becomes the empty text, so even [1,2]
    // yields a summary holding just the machine. Broken JSON or a repeated key yields no summary
    // at all. The tracked record's agent_id is not compared with the agent asked for, as the case
    // with "x" shows.
    const std::vector<Case> cases = {
        {"valid record wins over the perch record", kValid, kPerchRecord,
         TrackedAgentSummary{"T-START", "far-box", "t-proj"}},
        {"null project, no perch record",
         R"({"agent_id":"alpha","last_started":"S","last_machine_name":"M",)"
         R"("last_project_name":null})",
         std::nullopt, TrackedAgentSummary{"S", "M", std::nullopt}},
        {"record with an extra key and no histories",
         R"({"agent_id":"x","last_started":"S","last_machine_name":"M","note":1})", std::nullopt,
         TrackedAgentSummary{"S", "M", std::nullopt}},
        {"record without last_machine_name falls back",
         R"({"agent_id":"alpha","last_started":"S"})", kPerchRecord,
         TrackedAgentSummary{"P-START", kMachine, "perch-proj"}},
        {"machine entry without first_seen falls back",
         R"({"agent_id":"alpha","last_started":"S","last_machine_name":"M",)"
         R"("machine_history":[{"name":"M","last_seen":"l"}]})",
         kPerchRecord, TrackedAgentSummary{"P-START", kMachine, "perch-proj"}},
        {"unparsable record falls back", "not json", kPerchRecord,
         TrackedAgentSummary{"P-START", kMachine, "perch-proj"}},
        {"first project object's name, later ones ignored", std::nullopt,
         R"({"started":"S1","project_history":[{"name":"first","branch":3},{"name":"second"}]})",
         TrackedAgentSummary{"S1", kMachine, "first"}},
        {"first project as a string", std::nullopt,
         R"({"started":"S1","project_history":["plain","other"]})",
         TrackedAgentSummary{"S1", kMachine, "plain"}},
        {"empty history", std::nullopt, R"({"started":"S1","project_history":[]})",
         TrackedAgentSummary{"S1", kMachine, std::nullopt}},
        {"first project the empty string", std::nullopt,
         R"({"started":"S1","project_history":["","later"]})",
         TrackedAgentSummary{"S1", kMachine, std::nullopt}},
        {"first project object with an empty name", std::nullopt,
         R"({"started":"S1","project_history":[{"name":""}]})",
         TrackedAgentSummary{"S1", kMachine, std::nullopt}},
        {"first project object whose name is no string", std::nullopt,
         R"({"started":"S1","project_history":[{"name":7},{"name":"later"}]})",
         TrackedAgentSummary{"S1", kMachine, std::nullopt}},
        {"history not an array", std::nullopt, R"({"started":"S1","project_history":"p"})",
         TrackedAgentSummary{"S1", kMachine, std::nullopt}},
        {"started is a number", std::nullopt, R"({"started":17})",
         TrackedAgentSummary{"", kMachine, std::nullopt}},
        {"perch record of any JSON shape", std::nullopt, "[1,2]",
         TrackedAgentSummary{"", kMachine, std::nullopt}},
        {"perch record not JSON", std::nullopt, "{\"started\":", std::nullopt},
        {"perch record with a repeated key", std::nullopt, R"({"started":"a","started":"b"})",
         std::nullopt},
        {"neither file", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so that a record written for one cannot serve as the fallback
        // of the next.
        TempHome home;
        // An absent text leaves the file unwritten, which is a different case from a file with
        // unusable content.
        if (c.tracked) write_file(tracked_record(home), *c.tracked);
        if (c.perch) write_file(perch_record(home), *c.perch);
        EXPECT_EQ(tracked_agent_summary(home.home(), "alpha", kMachine), c.expected);
    }
}

TEST(TrackedAgentSummary, UnreadableTrackedRecordFallsBack) {
    TempHome home;
    // A directory where the record should be cannot be read as a file.
    fs::create_directories(tracked_record(home));
    write_file(perch_record(home), kPerchRecord);
    // A tracked record that exists but cannot be read is treated like an invalid one: the perch
    // record supplies the start time and project, and the machine is the name passed in.
    EXPECT_EQ(tracked_agent_summary(home.home(), "alpha", kMachine),
              (TrackedAgentSummary{"P-START", kMachine, "perch-proj"}));
}

}  // namespace
}  // namespace zib
