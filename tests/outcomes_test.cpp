/*
 * Pins down the exact JSON text that to_json_text gives for the outcome records. Each record is
 * built in memory, turned into text by the json helper and compared as a string, so field names,
 * field order and the spelling of each status are all fixed. The later tests take one concern
 * each: the largest 64-bit count, the escaping of text, and text that is not valid UTF-8. That
 * last group calls to_json_text directly, because the helper treats an error as a test failure.
 */
#include "commands/outcomes.h"

#include <gtest/gtest.h>

#include <limits>

namespace zib {
namespace {

// An error is recorded as a failure and gives an empty string, so value() is never called on a
// failed result and the comparison that follows fails as well.
template <class R>
std::string json(const R& record) {
    auto r = to_json_text(record);
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? r.value() : std::string();
}

TEST(OutcomeJson, EveryRecordWritesEveryFieldInOrder) {
    ListOutcome list;
    // The values are the id, the pending count, the state, online and is_live. The two flags
    // differ in both entries, so writing them the wrong way round would be noticed.
    list.online.push_back({"agent1", 3, "listener", true, false});
    list.offline.push_back({"b", 0, "live", false, true});
    DoctorOutcome doctor;
    doctor.checks.push_back({"test-check", "pass", "all good"});
    doctor.checks.push_back({"x", "Pass", ""});
    // A status is a text like any other: a NUL in it is written, not an end.
    doctor.checks.push_back({"n", std::string("pa\0ss", 5), "d"});
    // The counts do not match the checks above on purpose of this test: seven warnings are claimed
    // and none is listed. They must be written as stored, not counted again, and 4294967295 must
    // come out unsigned.
    doctor.pass_count = 1;
    doctor.warn_count = 7;
    doctor.fail_count = 4294967295u;

    EXPECT_EQ(json(SendOutcome{"test", SendStatus::NoPerch, false}),
              R"({"target":"test","status":"no_perch","queued":false})");
    EXPECT_EQ(json(SendOutcome{"t", SendStatus::Queued, true}),
              R"({"target":"t","status":"queued","queued":true})");
    EXPECT_EQ(json(SendOutcome{"t", SendStatus::Sent, false}),
              R"({"target":"t","status":"sent","queued":false})");
    EXPECT_EQ(json(SendOutcome{"t", SendStatus::EmptyMessage, false}),
              R"({"target":"t","status":"empty_message","queued":false})");
    // A reply that is absent is still written, as null, so the key is there in both ring cases.
    EXPECT_EQ(json(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
              R"({"target":"target","status":"queued","reply":null})");
    EXPECT_EQ(json(RingOutcome{"a", RingStatus::SentAndReplied, "pong"}),
              R"({"target":"a","status":"sent_and_replied","reply":"pong"})");
    EXPECT_EQ(json(WhoamiOutcome{"test-agent", true}), R"({"zib_id":"test-agent","is_live":true})");
    EXPECT_EQ(
        json(list),
        R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],)"
        R"("offline":[{"id":"b","pending":0,"state":"live","online":false,"is_live":true}]})");
    // Empty lists are written as [], so a reader finds both keys even when there are no perches.
    EXPECT_EQ(json(ListOutcome{}), R"({"online":[],"offline":[]})");
    EXPECT_EQ(json(StopOutcome{{"agent1"}, StopMode::Single}),
              R"({"stopped":["agent1"],"mode":"single"})");
    EXPECT_EQ(json(StopOutcome{{"a", "b"}, StopMode::All}),
              R"({"stopped":["a","b"],"mode":"all"})");
    EXPECT_EQ(json(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})");
    EXPECT_EQ(
        json(doctor),
        R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"},)"
        R"({"name":"x","status":"Pass","detail":""},)"
        R"({"name":"n","status":"pa\u0000ss","detail":"d"}],"pass_count":1,"warn_count":7,"fail_count":4294967295})");
    EXPECT_EQ(json(DoctorOutcome{}),
              R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})");
}

TEST(OutcomeJson, LargestPendingCountIsWrittenInFull) {
    ListOutcome list;
    list.online.push_back({"a", std::numeric_limits<std::uint64_t>::max(), "live", true, true});
    // The number is 2 to the power 64, less 1. Passing through a double would round it up to
    // 18446744073709551616, and the comma in the pattern makes sure that no digit follows.
    EXPECT_NE(json(list).find(R"("pending":18446744073709551615,)"), std::string::npos);
}

// The written form includes the surrounding quotes.
struct EscapeCase {
    std::string text;
    std::string written;
};

class OutcomeJsonEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(OutcomeJsonEscaping, TextIsEscapedExactly) {
    const auto& c = GetParam();
    EXPECT_EQ(json(WhoamiOutcome{c.text, false}),
              "{\"zib_id\":" + c.written + ",\"is_live\":false}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeJsonEscaping,
    testing::Values(EscapeCase{"plain", R"("plain")"}, EscapeCase{"a\"b", R"("a\"b")"},
                    EscapeCase{"a\\b", R"("a\\b")"}, EscapeCase{"a\nb", R"("a\nb")"},
                    EscapeCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                    EscapeCase{std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                    EscapeCase{"\x0b", R"("\u000b")"}, EscapeCase{"\x7f", "\"\x7f\""},
                    EscapeCase{"a/b", R"("a/b")"},
                    EscapeCase{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
                    EscapeCase{"\xe2\x80\xa8\xf0\x9f\x90\xa6", "\"\xe2\x80\xa8\xf0\x9f\x90\xa6\""},
                    EscapeCase{"", R"("")"}));

TEST(OutcomeJson, InvalidUtf8IsAnErrorNeverBrokenJson) {
    // The bad text is tried in several places: a plain field, a field of a nested record, the
    // second item of a list and an optional. An error met after good items, as with "fine" in the
    // stop list, must still fail the whole call rather than return the part written so far.
    for (const std::string bad :
         {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        EXPECT_TRUE(to_json_text(SendOutcome{bad, SendStatus::Sent, false}).is_err());
        DoctorOutcome d;
        d.checks.push_back({"ok", "pass", bad});
        EXPECT_TRUE(to_json_text(d).is_err());
        StopOutcome s{{"fine", bad}, StopMode::All};
        EXPECT_TRUE(to_json_text(s).is_err());
        EXPECT_TRUE(to_json_text(RingOutcome{"t", RingStatus::Queued, bad}).is_err());
    }
}

}  // namespace
}  // namespace zib
