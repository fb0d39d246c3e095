/*
 * Checks how the sync settings are read from the "sync" member of settings.json in the home
 * directory. The main test is a table of JSON texts, each run through both the file loader and the
 * text parser, which must agree. The rule it pins down is all or nothing: a text is either
 * accepted whole, with absent members at their defaults, or gives the default record without any
 * error. The other tests cover the defaults, a missing file, repeated loading and the state names.
 */
#include "home/sync_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zib {
namespace {

using test::TempHome;
using test::write_file;

// Builds an expected record by starting from the defaults and applying the change, so a case
// spells out only the fields that differ. Without a change the std::function is empty and must not
// be called, hence the test before the call.
SyncSettings settings(const std::function<void(SyncSettings&)>& change = {}) {
    SyncSettings s;
    if (change) change(s);
    return s;
}

TEST(SyncSettings, DefaultRecordIsUnsetAndEmpty) {
    const SyncSettings s;
    EXPECT_EQ(s.state, SyncState::Unset);
    // One expression covers all the optional fields: a single one holding a value, even an empty
    // text, makes it true and fails the test.
    EXPECT_FALSE(s.remote_url || s.last_prompted_ts || s.remind_after_ts || s.acked_ts ||
                 s.last_failure_ts || s.last_failure_reason || s.next_retry_after_ts);
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_EQ(s.recovered_aborts, 0u);
}

TEST(SyncSettings, MissingFileGivesDefault) {
    TempHome home;
    // The path is checked first, so that the load below is known to look for the same file the
    // other tests write.
    EXPECT_EQ(sync_settings_path(home.home()), home.root() / "settings.json");
    EXPECT_EQ(load_sync_settings(home.home()), SyncSettings{});
}

TEST(SyncSettings, ReadsTheSyncMemberByItsRules) {
    struct Case {
        std::string name;
        std::string text;
        SyncSettings expected;
    };
    const SyncSettings kDefault;
    // Many of the refused texts carry a valid "enabled" state or a remote URL beside the faulty
    // part. A parser that kept the good fields would then return something other than the default
    // and be caught. Unknown keys are accepted, yet a repeated key inside an unknown member still
    // refuses the text.
    const std::vector<Case> cases = {
        {"empty sync object", R"({"sync":{}})", kDefault},
        {"remind-later with a time", R"({"sync":{"state":"remind-later","remind_after_ts":"T1"}})",
         settings([](SyncSettings& s) {
             s.state = SyncState::RemindLater;
             s.remind_after_ts = "T1";
         })},
        {"example member with null and a count",
         R"({"sync":{"state":"remind-later","remind_after_ts":null,"recovered_aborts":2}})",
         settings([](SyncSettings& s) {
             // A null time counts as absent, so remind_after_ts stays unset while the state and
             // the count are kept. A null state or a null count, in contrast, refuses the whole
             // record.
             s.state = SyncState::RemindLater;
             s.recovered_aborts = 2;
         })},
        {"every field, any order, other top-level members ignored",
         R"({"theme":"dark","sync":{"next_retry_after_ts":"N","last_failure_reason":"R",)"
         R"("last_failure_ts":"F","recovered_aborts":4294967295,"consecutive_failures":7,)"
         R"("acked_ts":"A","remind_after_ts":"M","last_prompted_ts":"P","remote_url":"U",)"
         R"("state":"failing"},"other":[1,2]})",
         settings([](SyncSettings& s) {
             // Each text field has a letter of its own, so two members read into each other's
             // place would show up.
             s.state = SyncState::Failing;
             s.remote_url = "U";
             s.last_prompted_ts = "P";
             s.remind_after_ts = "M";
             s.acked_ts = "A";
             s.consecutive_failures = 7;
             // The largest count that fits in 32 bits. One more, 4294967296, is refused in a later
             // case instead of wrapping to 0.
             s.recovered_aborts = 4294967295u;
             s.last_failure_ts = "F";
             s.last_failure_reason = "R";
             s.next_retry_after_ts = "N";
         })},
        {"each state text", R"({"sync":{"state":"unset"}})", kDefault},
        {"enabled", R"({"sync":{"state":"enabled"}})",
         settings([](SyncSettings& s) { s.state = SyncState::Enabled; })},
        {"declined", R"({"sync":{"state":"declined"}})",
         settings([](SyncSettings& s) { s.state = SyncState::Declined; })},
        {"enabled with an unknown key", R"({"sync":{"state":"enabled","colour":{"a":[1]}}})",
         settings([](SyncSettings& s) { s.state = SyncState::Enabled; })},
        {"null remote", R"({"sync":{"state":"enabled","remote_url":null}})",
         settings([](SyncSettings& s) { s.state = SyncState::Enabled; })},
        {"white space around the document", " \n{\"sync\":{\"state\":\"declined\"}}\r\n\t",
         settings([](SyncSettings& s) { s.state = SyncState::Declined; })},
        // Every problem below throws away the whole record, valid fields too.
        {"capitalised state", R"({"sync":{"state":"Enabled","remote_url":"U"}})", kDefault},
        {"remind_later spelled with underscore", R"({"sync":{"state":"remind_later"}})", kDefault},
        {"null state", R"({"sync":{"state":null,"remote_url":"U"}})", kDefault},
        {"numeric state", R"({"sync":{"state":1}})", kDefault},
        {"negative count", R"({"sync":{"state":"enabled","consecutive_failures":-1}})", kDefault},
        {"fractional count", R"({"sync":{"state":"enabled","recovered_aborts":1.5}})", kDefault},
        {"integral float count", R"({"sync":{"state":"enabled","recovered_aborts":2.0}})",
         kDefault},
        {"count above 32 bits", R"({"sync":{"state":"enabled","recovered_aborts":4294967296}})",
         kDefault},
        {"null count", R"({"sync":{"state":"enabled","consecutive_failures":null}})", kDefault},
        {"text count", R"({"sync":{"state":"enabled","consecutive_failures":"2"}})", kDefault},
        {"number for a text", R"({"sync":{"state":"enabled","remote_url":5}})", kDefault},
        {"repeated key", R"({"sync":{"state":"enabled","state":"enabled"}})", kDefault},
        {"repeated key inside an unknown member",
         R"({"sync":{"state":"enabled","x":{"a":1,"a":2}}})", kDefault},
        {"sync is a string", R"({"sync":"enabled"})", kDefault},
        {"sync is null", R"({"sync":null})", kDefault},
        {"no sync member", R"({"state":"enabled"})", kDefault},
        {"top level is an array", R"([{"sync":{"state":"enabled"}}])", kDefault},
        {"not JSON", "state=enabled\n", kDefault},
        {"empty file", "", kDefault},
        {"trailing content", R"({"sync":{"state":"enabled"}} x)", kDefault},
        {"invalid UTF-8", "{\"sync\":{\"state\":\"enabled\",\"remote_url\":\"\xff\"}}", kDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_file(home.root() / "settings.json", c.text);
        EXPECT_EQ(load_sync_settings(home.home()), c.expected);
        // The same text without the file, so a difference between the two entry points points at
        // the loading step.
        EXPECT_EQ(parse_sync_settings(c.text), c.expected);
    }
}

// Both loads use the same home, so a result remembered from the first would still say Enabled
// after the file was rewritten.
TEST(SyncSettings, ReadsAfreshOnEveryCall) {
    TempHome home;
    write_file(home.root() / "settings.json", R"({"sync":{"state":"enabled"}})");
    EXPECT_EQ(load_sync_settings(home.home()).state, SyncState::Enabled);
    write_file(home.root() / "settings.json", R"({"sync":{"state":"declined"}})");
    EXPECT_EQ(load_sync_settings(home.home()).state, SyncState::Declined);
}

// These are the exact texts that stand in the JSON. Of the five, only "remind-later" has a hyphen,
// and the table above shows that the underscore spelling is refused.
TEST(SyncSettings, StateNames) {
    EXPECT_EQ(sync_state_json_name(SyncState::Unset), "unset");
    EXPECT_EQ(sync_state_json_name(SyncState::Enabled), "enabled");
    EXPECT_EQ(sync_state_json_name(SyncState::Declined), "declined");
    EXPECT_EQ(sync_state_json_name(SyncState::RemindLater), "remind-later");
    EXPECT_EQ(sync_state_json_name(SyncState::Failing), "failing");
}

}  // namespace
}  // namespace zib
