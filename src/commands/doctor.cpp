// The doctor driver: the thirteen checks strictly one after another, their
// rows in order, and the tally of pass, warn and fail.

#include <string>
#include <utility>
#include <vector>

#include "commands/doctor_internal.h"

namespace zib {
namespace {

void append(std::vector<CheckRow>& rows, CheckRow row) {
    rows.push_back(std::move(row));
}

void append(std::vector<CheckRow>& rows, std::vector<CheckRow> more) {
    for (CheckRow& row : more) rows.push_back(std::move(row));
}

}  // namespace

DoctorOutcome doctor_result(bool fix) {
    // Each step runs to completion before the next starts, so a later step
    // sees what an earlier one created or repaired.
    std::vector<CheckRow> rows;
    append(rows, check_layout(fix));
    append(rows, check_env_vars());
    append(rows, check_stale_perches(fix));
    append(rows, check_orphan_dirs(fix));
    append(rows, check_registry(fix));
    append(rows, check_pid_files(fix));
    append(rows, check_spool_capacity());
    append(rows, check_tracked(fix));
    append(rows, check_sync());
    append(rows, check_offline_perches());
    append(rows, check_duplicate_perches(fix));
    append(rows, check_orphan_psyches());
    append(rows, check_orphan_workers());

    DoctorOutcome outcome;
    outcome.checks.reserve(rows.size());
    for (CheckRow& row : rows) {
        switch (row.level) {
            case CheckLevel::Pass:
                ++outcome.pass_count;
                break;
            case CheckLevel::Warn:
                ++outcome.warn_count;
                break;
            case CheckLevel::Fail:
                ++outcome.fail_count;
                break;
        }
        outcome.checks.push_back(DoctorCheck{
            std::move(row.name), std::string(status_word(row.level)), std::move(row.detail)});
    }
    return outcome;
}

}  // namespace zib
