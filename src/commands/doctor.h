#pragma once
// The doctor: thirteen checks over the whole installation, each returning
// rows of pass, warn or fail, and the driver that runs them in order.
//
// Every check is a plain function that finds the home directory itself and
// never fails: whatever goes wrong inside it becomes a row or no row. The
// checks with a fix mode take the flag and repair what they report. Every
// repair is made inside the home directory only, never through a link (a
// link in the way makes it refuse); a row says a repair was made only when
// it was, and says what was not done when it failed or was refused. A store
// that is there but cannot be used is a fail row.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/outcomes.h"
#include "home/perch_walk.h"

namespace zib {

// ---- rows ------------------------------------------------------------------

enum class CheckLevel : std::uint8_t { Pass, Warn, Fail };

// What a check reports for one finding (or its summary when it found none).
struct CheckRow {
    std::string name;
    std::string detail;
    CheckLevel level = CheckLevel::Pass;
    friend bool operator==(const CheckRow&, const CheckRow&) = default;
};

// "pass", "warn" or "fail": the only words that reach a doctor row's status.
constexpr std::string_view status_word(CheckLevel level) {
    switch (level) {
        case CheckLevel::Pass:
            return "pass";
        case CheckLevel::Warn:
            return "warn";
        case CheckLevel::Fail:
            return "fail";
    }
    return "fail";
}

// One line on standard error: the symbol, a space, the text (its control
// characters shown as visible escapes) and a line feed; in cyan (between
// ESC "[36m" and ESC "[0m") when standard error is a terminal and NO_COLOR
// is unset. Fix mode announces the clean-ups it made so.
void print_notice(std::string_view symbol, std::string_view text);

// ---- the checks, in the order the driver runs them -------------------------

// 1. "qrv layout": the required home subdirectories exist.
CheckRow check_layout();
// 2. "env vars": $ZIB and $LIVE are present.
CheckRow check_env_vars();
// 3. Perches marked ready whose pid, parent pid and wrapper are all dead.
std::vector<CheckRow> check_stale_perches(bool fix);
// 4. Directories in perch positions without info.json (60 s grace).
std::vector<CheckRow> check_orphan_dirs(bool fix);
// 5. "registry": every registered listener alive and reachable.
CheckRow check_registry(bool fix);
// 6. Psyche wrapper pid files whose process is dead.
std::vector<CheckRow> check_pid_files(bool fix);
// 7. Spools past SPOOL_WARN_MESSAGES or SPOOL_WARN_BYTES.
std::vector<CheckRow> check_spool_capacity();
// 8. The tracked repository: git, the seed, each toolkit worktree and its
//    agent's last whereabouts, the orphaned worktrees (pruned in fix mode).
std::vector<CheckRow> check_tracked(bool fix);
// 9. The sync settings: a "sync" row first, then what the state calls for.
std::vector<CheckRow> check_sync();
// 10. Offline self and psyche perches (no summary row).
std::vector<CheckRow> check_offline_perches();
// 11. Ids present both flat and nested.
std::vector<CheckRow> check_duplicate_perches(bool fix);
// 12. Nested psyches whose host perch lost its info.json.
std::vector<CheckRow> check_orphan_psyches();
// 13. "orphan workers": worker perches that are not online.
CheckRow check_orphan_workers();

// ---- the driver ------------------------------------------------------------

// Runs the thirteen checks above in order and tallies their rows.
DoctorOutcome doctor_result(bool fix);

// ---- limits ----------------------------------------------------------------

// A directory without info.json younger than this (whole seconds) is spared.
inline constexpr std::int64_t ORPHAN_GRACE_SECS = 60;
// A spool is reported above either limit; reaching it exactly is fine.
inline constexpr std::int64_t SPOOL_WARN_MESSAGES = 100;
inline constexpr std::int64_t SPOOL_WARN_BYTES = 512000;
// Connect time-out of one registry reachability probe.
inline constexpr int REGISTRY_PROBE_TIMEOUT_MS = 200;

// ---- helpers shared by the checks ------------------------------------------

// The doctor walks the perch positions and tells nested ones apart with
// home/perch_walk.h (walk_perch_positions, is_nested_perch_dir).

// The perch id whose psyche wrapper protects a candidate directory: a
// "-psyche" name without that suffix; else, for a nested candidate, its host
// perch's name (the candidate's own name when that is not text); else the
// candidate's own name.
std::string wrapper_owner_id(const std::filesystem::path& candidate, std::string_view name,
                             bool nested);

// True when dir/nested is a listable directory holding at least one
// directory: dir hosts nested perches and must not be deleted whole.
bool hosts_nested_dirs(const std::filesystem::path& dir);

// True when an orphan candidate last modified at mtime is, at now, still in
// its grace period: its age in whole seconds is below ORPHAN_GRACE_SECS. A
// modification time later than now spares nothing.
bool within_orphan_grace(std::filesystem::file_time_type mtime,
                         std::filesystem::file_time_type now);

// A nested directory whose name is text ending with "-psyche".
bool is_nested_psyche_dir(const std::filesystem::path& dir);
// A nested directory whose name is text and a worker id.
bool is_nested_worker_dir(const std::filesystem::path& dir);

// The body total of a spool in kilobytes as shown in the capacity row:
// bytes / 1024 rounded to the nearest whole number, halves to even.
std::int64_t rounded_kilobytes(std::int64_t bytes);

// "sync:partial" when the seed's own configuration names an origin while
// the sync state is still unset; nothing when it names none (or git fails).
std::optional<CheckRow> probe_partial_sync_setup(const std::filesystem::path& seed);

// A time as RFC 3339 in UTC with whole seconds: YYYY-MM-DDTHH:MM:SSZ.
std::string utc_time_text(std::chrono::system_clock::time_point time);
// The current time in that form.
std::string utc_now_text();

}  // namespace zib
