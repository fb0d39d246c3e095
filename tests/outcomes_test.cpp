/*
 * Pins the exact JSON text that to_json_text writes for the outcome records: member names, their
 * order, and the form of nulls, numbers, times and escapes. Most tests fill a record by hand, turn
 * it into text through the json helper and compare whole strings, so a renamed, moved or dropped
 * member fails here. Two tests look for just a part of the text. Text that is not valid UTF-8 must
 * give an error, so that test calls to_json_text directly and not through the helper.
 */
#include "commands/outcomes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zib {
namespace {

// A failed conversion is recorded as a test failure and gives an empty string, so value() is not
// called on an error and the caller's own comparison still runs and fails too.
template <class R>
std::string json(const R& record) {
    auto r = to_json_text(record);
    EXPECT_TRUE(r.is_ok());
    return r.is_ok() ? r.value() : std::string();
}

TEST(OutcomeJson, EveryRecordWritesEveryFieldInOrder) {
    ListOutcome list;
    // The two flags are opposite within each entry, and reversed between the two entries, so
    // writing online in the place of is_live would show.
    list.online.push_back({"agent1", 3, "listener", true, false});
    list.offline.push_back({"b", 0, "live", false, true});
    DoctorOutcome doctor;
    doctor.checks.push_back({"test-check", "pass", "all good"});
    // The status is free text: the capital in "Pass" is kept as given, and the empty detail is
    // written as "" and not left out.
    doctor.checks.push_back({"x", "Pass", ""});
    // A status is a text like any other: a NUL in it is written, not an end.
    doctor.checks.push_back({"n", std::string("pa\0ss", 5), "d"});
    // The counts are written as stored, not worked out from the list: three checks stand beside 1,
    // 7 and 4294967295. The last is the largest 32-bit unsigned value and would come out as -1
    // through a signed 32-bit type.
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
    // An absent reply is written as null; the member itself stays.
    EXPECT_EQ(json(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
              R"({"target":"target","status":"queued","reply":null})");
    EXPECT_EQ(json(RingOutcome{"a", RingStatus::SentAndReplied, "pong"}),
              R"({"target":"a","status":"sent_and_replied","reply":"pong"})");
    EXPECT_EQ(json(WhoamiOutcome{"test-agent", true}), R"({"zib_id":"test-agent","is_live":true})");
    EXPECT_EQ(
        json(list),
        R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],)"
        R"("offline":[{"id":"b","pending":0,"state":"live","online":false,"is_live":true}]})");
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

// Every time is a number, as the member has always been, and the same
// time once more as an RFC 3339 text in UTC, in a member after the others;
// a stored time out of the calendar's reach is shown at its nearest end.
TEST(OutcomeJson, TimesAreNumbersAndThenTexts) {
    // 1799035268 seconds is 20822 whole days, which ends at 2027-01-04, plus 14468 seconds, which
    // is 04:01:08.
    const InboxMessage m{7, "beta", "hi", 1'799'035'268, "k", std::nullopt};
    EXPECT_EQ(json(InboxOutcome{"alpha", {m}}),
              R"({"zib_id":"alpha","messages":[{"id":7,"from":"beta","text":"hi",)"
              R"("created_at":1799035268,"message":"k","reply_to":null,)"
              R"("created":"2027-01-04T04:01:08Z"}]})");
    // The second receipt has only its key set, so its state is unknown, and both the number and
    // the text of its missing time are null.
    Receipt handed{"k", ReceiptState::HandedOut, "alpha", "beta", 1'799'035'268, std::nullopt};
    EXPECT_EQ(json(ReceiptOutcome{{handed, Receipt{"x"}}}),
              R"({"receipts":[{"message":"k","state":"handed_out","target":"alpha",)"
              R"("from":"beta","handed_out_at":1799035268,"answered_by":null,)"
              R"("handed_out":"2027-01-04T04:01:08Z"},)"
              R"({"message":"x","state":"unknown","target":null,"from":null,)"
              R"("handed_out_at":null,"answered_by":null,"handed_out":null}]})");
    // Zero is a real time, the start of 1970, and must not be taken for a missing one.
    WhoPerch p{.id = "alpha", .state = "live", .last_activity = 0};
    EXPECT_NE(json(WhoOutcome{{p}})
                  .find(R"("last_activity":0,"status":null,)"
                        R"("last_active":"1970-01-01T00:00:00Z"}]})"),
              std::string::npos)
        << json(WhoOutcome{{p}});
    // These times are in milliseconds. The 999 is cut off, not rounded up, so the text ends in 08
    // and not 09; the second time is 32 seconds after that and gives 04:01:40.
    LogEntry e{1'799'035'268'999,  "beta", "alpha",          std::nullopt, std::nullopt,
               LogState::Answered, "t",    1'799'035'300'000};
    EXPECT_EQ(json(e),
              R"({"at":1799035268999,"from":"beta","to":"alpha","message":null,"reply_to":null,)"
              R"("state":"answered","text":"t","created":"2027-01-04T04:01:08Z",)"
              R"("changed":"2027-01-04T04:01:40Z"})");
    // Both functions get the same stored value, though one reads it as seconds and the other as
    // milliseconds: the extremes lie out of range in either unit. The upper end is second
    // 9000000000.
    for (const auto& [stored, shown] : std::vector<std::pair<std::int64_t, std::string>>{
             {-1, "1970-01-01T00:00:00Z"},
             {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
             {std::numeric_limits<std::int64_t>::max(), "2255-03-14T16:00:00Z"}}) {
        EXPECT_EQ(utc_time_text_of_seconds(stored), shown);
        EXPECT_EQ(utc_time_text_of_ms(stored), shown);
    }
}

// The value is 2^64 - 1. Passing it through a signed type would make it negative, and through a
// double would round it to ...616.
TEST(OutcomeJson, LargestPendingCountIsWrittenInFull) {
    ListOutcome list;
    list.online.push_back({"a", std::numeric_limits<std::uint64_t>::max(), "live", true, true});
    EXPECT_NE(json(list).find(R"("pending":18446744073709551615,)"), std::string::npos);
}

// What is written includes the surrounding quotes. The text is a std::string so that it can carry
// a NUL.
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

// In turn: a byte that UTF-8 never uses, a sequence cut short, an encoded surrogate (U+D800), an
// overlong form of the slash, and a code point past U+10FFFF.
TEST(OutcomeJson, InvalidUtf8IsAnErrorNeverBrokenJson) {
    for (const std::string bad :
         {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        // The bad text is tried as a direct member, inside a nested record, as a later list
        // element and in an optional, so each of these paths has to pass the error up.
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
