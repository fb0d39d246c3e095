// The doctor driver: the thirteen checks strictly one after another, their
// rows in order, and the tally of pass, warn and fail.

#include <algorithm>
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

DoctorOutcome doctor_result(const Context& context, bool fix) {
    // Each step runs to completion before the next starts, so a later step
    // sees what an earlier one created or repaired.
    std::vector<CheckRow> rows;
    append(rows, check_layout(context, fix));
    append(rows, check_env_vars(context));
    append(rows, check_stale_perches(context, fix));
    append(rows, check_orphan_dirs(context, fix));
    append(rows, check_registry(context, fix));
    append(rows, check_pid_files(context, fix));
    append(rows, check_spool_capacity(context));
    append(rows, check_tracked(context, fix));
    append(rows, check_sync(context));
    append(rows, check_offline_perches(context));
    append(rows, check_duplicate_perches(context, fix));
    append(rows, check_orphan_psyches(context));
    append(rows, check_orphan_workers(context));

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

namespace {

// One line a row: a mark for its status, the name and the detail; then the
// totals.
std::string doctor_text(const Voice& voice, const DoctorOutcome& outcome) {
    std::vector<std::string> names;
    std::size_t name_w = 0;
    for (const DoctorCheck& check : outcome.checks) {
        names.push_back(voice.name(check.name));
        name_w = std::max(name_w, display_width(names.back()));
    }
    std::string text;
    for (std::size_t i = 0; i < outcome.checks.size(); ++i) {
        const DoctorCheck& check = outcome.checks[i];
        std::string mark;
        if (check.status == "pass") {
            mark = voice.tone(Tone::Good, "\u2714");
        } else if (check.status == "warn") {
            mark = voice.tone(Tone::Warn, "!");
        } else {
            mark = voice.tone(Tone::Bad, "\u2716");
        }
        text += mark + " " + pad(names[i], name_w) + "  " + voice.name(check.detail) + "\n";
    }
    return text + std::to_string(outcome.pass_count) + " passed, " +
           std::to_string(outcome.warn_count) + " warnings, " + std::to_string(outcome.fail_count) +
           " failed\n";
}

Result<Unit, Error> run_doctor(const Context& context, const Args& args, const Handover& handover) {
    const DoctorOutcome outcome = doctor_result(context, args.flag("fix"));
    handover(shown(outcome, doctor_text,
                   outcome.fail_count == 0 ? Shown::Verdict::Done : Shown::Verdict::Incomplete));
    return Unit{};
}

}  // namespace

Operation doctor_operation() {
    return {.name = "doctor",
            .summary = "Inspect the installation and report its health",
            .params = {{.key = "fix",
                        .name = "--fix",
                        .type = ParamType::Flag,
                        .help = "Repair what the checks find (stale markers, orphans, ...)",
                        .reach = Reach::CommandLine}},
            .run = run_doctor,
            .examples = {"zib doctor", "zib doctor --fix", "zib doctor --json"}};
}

}  // namespace zib
