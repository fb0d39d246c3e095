// The six serialisation checks: each builds a record by hand, writes its
// compact JSON text and requires exact fragments of it, in order.

#include <initializer_list>
#include <utility>

#include "check_support.h"
#include "commands/outcomes.h"

namespace zib::checks {
namespace {

// One expected piece of JSON: `text` is searched for, and `condition` is the wording reported when
// it is absent.
struct Fragment {
    const char* text;
    const char* condition;
};

// Serialises the record once, then looks for each fragment from the start of the text. The order
// of the list therefore decides which missing fragment is reported first, not where the fragments
// must stand in the JSON.
template <class Record>
void require_fragments(const Record& record, std::initializer_list<Fragment> fragments) {
    auto json = to_json_text(record);
    if (json.is_err()) fail_check("to_json_text failed: " + json.error().message);
    for (const Fragment& f : fragments) {
        // The match is byte for byte, so a space after a colon, as in "queued": false, would fail.
        require(json.value().find(f.text) != std::string::npos, f.condition);
    }
}

}  // namespace

// The record is filled by position, so reordering SendOutcome's members would change what is
// tested here. NoPerch must be written as the word no_perch.
void test_send_outcome_serializes() {
    require_fragments(SendOutcome{"test", SendStatus::NoPerch, false},
                      {{R"("target":"test")", R"(json.contains("\"target\":\"test\""))"},
                       {R"("status":"no_perch")", R"(json.contains("\"status\":\"no_perch\""))"},
                       {R"("queued":false)", R"(json.contains("\"queued\":false"))"}});
}

void test_ring_outcome_serializes() {
    // An absent reply must still appear as an explicit null; leaving the key out would fail the
    // second fragment.
    require_fragments(RingOutcome{"target", RingStatus::Queued, std::nullopt},
                      {{R"("status":"queued")", R"(json.contains("\"status\":\"queued\""))"},
                       {R"("reply":null)", R"(json.contains("\"reply\":null"))"}});
}

// The boolean must be written bare, as true without quotes.
void test_whoami_outcome_serializes() {
    require_fragments(
        WhoamiOutcome{"test-agent", true},
        {{R"("zib_id":"test-agent")", R"(json.contains("\"zib_id\":\"test-agent\""))"},
         {R"("is_live":true)", R"(json.contains("\"is_live\":true"))"}});
}

void test_list_outcome_serializes() {
    ListOutcome outcome;
    // The 3 is the pending count sought below, written as a bare number.
    outcome.online.push_back(PerchInfo{"agent1", 3, "listener", true, false});
    require_fragments(outcome, {{R"("id":"agent1")", R"(json.contains("\"id\":\"agent1\""))"},
                                {R"("pending":3)", R"(json.contains("\"pending\":3"))"}});
}

// The list of names must stay a JSON array even with one entry, and the mode becomes a lower-case
// word.
void test_stop_outcome_serializes() {
    require_fragments(StopOutcome{{"agent1"}, StopMode::Single},
                      {{R"("stopped":["agent1"])", R"(json.contains("\"stopped\":[\"agent1\"]"))"},
                       {R"("mode":"single")", R"(json.contains("\"mode\":\"single\""))"}});
}

void test_doctor_outcome_serializes() {
    DoctorOutcome outcome;
    outcome.checks.push_back(DoctorCheck{"test-check", "pass", "all good"});
    // Set by hand to agree with the single "pass" row; adding a row does not change the count.
    outcome.pass_count = 1;
    require_fragments(outcome,
                      {{R"("name":"test-check")", R"(json.contains("\"name\":\"test-check\""))"},
                       {R"("pass_count":1)", R"(json.contains("\"pass_count\":1"))"}});
}

}  // namespace zib::checks
