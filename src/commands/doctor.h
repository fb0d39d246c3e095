#pragma once
// The doctor: a table of checks over the whole installation, each returning
// rows of pass, warn or fail, and the driver that runs them in order.
//
// Every check is a plain function of the context (the home comes in it) and
// never fails: whatever goes wrong inside it becomes a row or no row. The
// driver runs a check only when the home directories it needs can be used;
// otherwise one row says why it could not look. Every check takes the fix
// flag; the checks with a fix mode repair what they report (the others are
// never passed true). Every repair is made inside the home directory only,
// never through a link (a link in the way makes it refuse); a row says a
// repair was made only when it was, and says what was not done when it
// failed or was refused. A store that is there but cannot be used is a fail
// row.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/operation.h"
#include "commands/outcomes.h"
#include "home/layout.h"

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

// ---- the checks -------------------------------------------------------------

// Every check has the same form: it looks at the home of the context and
// gives its rows; with `fix` it repairs what it reports (a check that
// repairs nothing is never given true). In the order the doctor runs them:

// "qrv layout": the required home subdirectories exist, each a plain
// directory below the home (no link, no file in its place or on its way);
// in fix mode the missing ones are made first, below the home and never
// through a link, and the row names those it made. A directory that is not
// there yet is no fault (zib makes each when it first needs it); a link or
// anything but a directory in its place or on its way is a failing row in
// either mode that names it, as is one that cannot be made.
std::vector<CheckRow> check_layout(const Context& context, bool fix);
// "home privacy": nobody but the user can reach the home, its directories
// or the registry; fix mode takes away what others can.
std::vector<CheckRow> check_home_privacy(const Context& context, bool fix);
// "env vars": $ZIB and $LIVE are present.
std::vector<CheckRow> check_env_vars(const Context& context, bool fix);
// Perches marked ready whose pid, parent pid and wrapper are all dead.
std::vector<CheckRow> check_stale_perches(const Context& context, bool fix);
// Directories in perch positions without info.json (60 s grace).
std::vector<CheckRow> check_orphan_dirs(const Context& context, bool fix);
// "registry": every registered listener alive and reachable.
std::vector<CheckRow> check_registry(const Context& context, bool fix);
// Psyche wrapper pid files whose process is dead.
std::vector<CheckRow> check_pid_files(const Context& context, bool fix);
// Spools past SPOOL_WARN_MESSAGES or SPOOL_WARN_BYTES.
std::vector<CheckRow> check_spool_capacity(const Context& context, bool fix);
// The tracked repository: git, the seed, each toolkit worktree and its
// agent's last whereabouts, the orphaned worktrees (pruned in fix mode).
std::vector<CheckRow> check_tracked(const Context& context, bool fix);
// The sync settings: a "sync" row first, then what the state calls for.
std::vector<CheckRow> check_sync(const Context& context, bool fix);
// Offline self and psyche perches (no summary row).
std::vector<CheckRow> check_offline_perches(const Context& context, bool fix);
// Ids present both flat and nested.
std::vector<CheckRow> check_duplicate_perches(const Context& context, bool fix);
// Nested psyches whose host perch lost its info.json.
std::vector<CheckRow> check_orphan_psyches(const Context& context, bool fix);
// "orphan workers": worker perches that are not online.
std::vector<CheckRow> check_orphan_workers(const Context& context, bool fix);

// ---- the driver ------------------------------------------------------------

using CheckFn = std::vector<CheckRow> (*)(const Context& context, bool fix);

// One row of the doctor's table: the name of its step, the check, whether
// it repairs in fix mode, and the directories of the home it works in. A
// directory that cannot be used (a link or a file in its place, or one that
// cannot be made) gives the step one row in place of the check's own, named
// for the step, saying why it could not look; the check runs only when all
// of them are usable.
struct DoctorStep {
    std::string_view name;
    CheckFn check = nullptr;
    bool fixes = false;
    std::vector<HomeSubdir> needs = {};
};

// The doctor's table: every check, in the order the doctor runs them and
// reports their rows.
std::vector<DoctorStep> doctor_steps();

// Runs the steps of the table strictly one after another, so that a later
// step sees what an earlier one created or repaired, and tallies their rows.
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
