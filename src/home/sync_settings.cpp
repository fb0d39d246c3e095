/*
 * Turns the "sync" member of the settings file into a record. Loading hands the file's bytes to
 * the text parser, which picks the member out of the document and lets the record reader fill the
 * fields. Each step that fails returns a fresh default record, so a caller sees no half-filled
 * settings and cannot tell a broken file from one never written.
 */
#include "home/sync_settings.h"

#include <utility>

#include "base/fs_util.h"
#include "base/json_strict.h"
#include "home/layout.h"

namespace zib {
namespace {

// Both directions go through this table, reading the state and naming it, so a new SyncState needs
// a row here; without one its name comes out empty.
constexpr JsonEnumName<SyncState> kSyncStateNames[] = {
    {"unset", SyncState::Unset},       {"enabled", SyncState::Enabled},
    {"declined", SyncState::Declined}, {"remind-later", SyncState::RemindLater},
    {"failing", SyncState::Failing},
};

JsonResult<SyncSettings> sync_settings_from_json(const JsonValue& value) {
    RecordReader r(value);
    SyncSettings s;
    // A missing "state" leaves the Unset that the record starts with.
    r.enumeration("state", s.state, kSyncStateNames, Absent::keep_default);
    r.text("remote_url", s.remote_url);
    r.text("last_prompted_ts", s.last_prompted_ts);
    r.text("remind_after_ts", s.remind_after_ts);
    r.text("acked_ts", s.acked_ts);
    r.u32("consecutive_failures", s.consecutive_failures, Absent::keep_default);
    r.u32("recovered_aborts", s.recovered_aborts, Absent::keep_default);
    r.text("last_failure_ts", s.last_failure_ts);
    r.text("last_failure_reason", s.last_failure_reason);
    r.text("next_retry_after_ts", s.next_retry_after_ts);
    return r.finish(std::move(s));
}

}  // namespace

std::string_view sync_state_json_name(SyncState state) {
    for (const auto& n : kSyncStateNames) {
        if (n.value == state) return n.name;
    }
    return {};
}

std::filesystem::path sync_settings_path(const Home& home) {
    return home_dir(home) / "settings.json";
}

SyncSettings parse_sync_settings(std::string_view text) {
    // parse_json refuses invalid UTF-8, repeated members at any depth and
    // trailing content.
    const auto document = parse_json(text);
    if (!document) return {};
    const JsonValue* sync = json_member(document.value(), "sync");
    if (sync == nullptr) return {};
    auto settings = sync_settings_from_json(*sync);
    if (!settings) return {};
    return std::move(settings).value();
}

SyncSettings load_sync_settings(const Home& home) {
    const auto bytes = read_file_bytes(sync_settings_path(home));
    if (!bytes) return {};
    return parse_sync_settings(*bytes);
}

}  // namespace zib
