#pragma once
// The doctor: fourteen checks over the whole installation, each returning
// rows of pass, warn or fail, and the driver that runs them in order.
//
// Every check is a plain function of the context (the home comes in it) and
// never fails: whatever goes wrong inside it becomes a row or no row. The
// driver runs a check only when the home directories it needs can be used;
// otherwise one row says why it could not look. The
// checks with a fix mode take the flag and repair what they report. Every
// repair is made inside the home directory only, never through a link (a
// link in the way makes it refuse); a row says a repair was made only when
// it was, and says what was not done when it failed or was refused. A store
// that is there but cannot be used is a fail row.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/operation.h"
#include "commands/outcomes.h"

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

// ---- the checks, in the order the driver runs them -------------------------

// 1. "qrv layout": the required home subdirectories exist, each a plain
//    directory below the home (no link, no file in its place or on its way).
CheckRow check_layout(const Context& context);
// 2. "home privacy": nobody but the user can reach the home, its directories
//    or the registry; fix mode takes away what others can.
CheckRow check_home_privacy(const Context& context, bool fix);
// 3. "env vars": $ZIB and $LIVE are present.
CheckRow check_env_vars(const Context& context);
// 4. Perches marked ready whose pid, parent pid and wrapper are all dead.
std::vector<CheckRow> check_stale_perches(const Context& context, bool fix);
// 5. Directories in perch positions without info.json (60 s grace).
std::vector<CheckRow> check_orphan_dirs(const Context& context, bool fix);
// 6. "registry": every registered listener alive and reachable.
CheckRow check_registry(const Context& context, bool fix);
// 7. Psyche wrapper pid files whose process is dead.
std::vector<CheckRow> check_pid_files(const Context& context, bool fix);
// 8. Spools past SPOOL_WARN_MESSAGES or SPOOL_WARN_BYTES.
std::vector<CheckRow> check_spool_capacity(const Context& context);
// 9. The tracked repository: git, the seed, each toolkit worktree and its
//    agent's last whereabouts, the orphaned worktrees (pruned in fix mode).
std::vector<CheckRow> check_tracked(const Context& context, bool fix);
// 10. The sync settings: a "sync" row first, then what the state calls for.
std::vector<CheckRow> check_sync(const Context& context);
// 11. Offline self and psyche perches (no summary row).
std::vector<CheckRow> check_offline_perches(const Context& context);
// 12. Ids present both flat and nested.
std::vector<CheckRow> check_duplicate_perches(const Context& context, bool fix);
// 13. Nested psyches whose host perch lost its info.json.
std::vector<CheckRow> check_orphan_psyches(const Context& context);
// 14. "orphan workers": worker perches that are not online.
CheckRow check_orphan_workers(const Context& context);

// ---- the driver ------------------------------------------------------------

// Runs the fourteen checks above in order and tallies their rows. A check
// that works in a directory of the home (the zibery, the status or the
// tracked directory) runs only when that directory can be used; otherwise
// its step gives one row saying why it could not look.
DoctorOutcome doctor_result(const Context& context, bool fix);

// ---- limits ----------------------------------------------------------------

// A directory without info.json younger than this (whole seconds) is spared.
inline constexpr std::int64_t ORPHAN_GRACE_SECS = 60;
// A spool is reported above either limit; reaching it exactly is fine.
inline constexpr std::int64_t SPOOL_WARN_MESSAGES = 100;
inline constexpr std::int64_t SPOOL_WARN_BYTES = 512000;
// Connect time-out of one registry reachability probe.
inline constexpr int REGISTRY_PROBE_TIMEOUT_MS = 200;

}  // namespace zib
