#pragma once
// The cross-machine sync settings: the "sync" member of "settings.json" in
// the qrv home directory. The setup flow writes it; the toolkit core only
// reads it, and reads it leniently: any problem yields the default record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home/layout.h"

namespace zib {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_json_name(SyncState state);

struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;
    friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

// qrv home / "settings.json" (forming the home creates it when missing).
std::filesystem::path sync_settings_path(const Home& home);

// Reads the settings file afresh. Never fails: a missing or unreadable file,
// malformed JSON, a missing "sync" member or any invalid field gives the
// default record as a whole.
SyncSettings load_sync_settings(const Home& home);

// The same rules applied to the text of a settings file.
SyncSettings parse_sync_settings(std::string_view text);

}  // namespace zib
