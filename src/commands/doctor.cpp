// The doctor's table of checks, the driver that runs them strictly one after
// another, their rows in order, and the tally of pass, warn and fail.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "commands/doctor_internal.h"  // IWYU pragma: keep
#include "home/layout.h"

namespace zib {
namespace {

// Turns a table of steps into CheckRows and those rows into a DoctorOutcome, which the command
// hands over together with a text renderer. Control goes from run_doctor to doctor_result, which
// passes each step to run_step and lets them all append to one vector of rows before it tallies
// them. run_step asks for the directories a step needs before it calls the check, so a check can
// take them as usable. doctor_text works from the finished outcome alone and knows a row's level
// just as its status word.
void run_step(const Context& context, const DoctorStep& step, bool fix,
              std::vector<CheckRow>& rows) {
    // The first directory that cannot be used ends the step, so a step gives one such row even
    // when two of its directories are blocked.
    for (const HomeSubdir which : step.needs) {
        auto dir = usable_home_subdir(context.home, which);
        if (dir.is_err()) {
            rows.push_back({std::string(step.name), "could not look: " + dir.error().message,
                            CheckLevel::Warn});
            return;
        }
    }
    // The table has the last word on fixing: with --fix given, "sync" still gets false because its
    // entry says so, while "registry" gets true.
    for (CheckRow& row : step.check(context, fix && step.fixes)) rows.push_back(std::move(row));
}

}  // namespace

std::vector<DoctorStep> doctor_steps() {
    using enum HomeSubdir;
    // An entry without a fourth part has empty needs, so its check runs unconditionally. The
    // layout check relies on this: it must run to report a directory that is blocked.
    return {
        {"qrv layout", check_layout, true},
        {"home privacy", check_home_privacy, true},
        {"env vars", check_env_vars, false},
        // The wrapper pid files in the status directory keep perches alive.
        {"stale perches", check_stale_perches, true, {Zibery, Status}},
        {"orphan dirs", check_orphan_dirs, true, {Zibery, Status}},
        {"registry", check_registry, true, {Zibery}},
        {"pid files", check_pid_files, true, {Status}},
        {"spool capacity", check_spool_capacity, false, {Zibery}},
        {"tracked", check_tracked, true, {Tracked}},
        {"sync", check_sync, false, {Tracked}},
        {"offline perches", check_offline_perches, false, {Zibery}},
        {"duplicate perches", check_duplicate_perches, true, {Zibery}},
        {"orphan psyches", check_orphan_psyches, false, {Zibery}},
        {"orphan workers", check_orphan_workers, false, {Zibery}},
    };
}

DoctorOutcome doctor_result(const Context& context, bool fix) {
    std::vector<CheckRow> rows;
    // The table is a temporary, but the range-for keeps it alive until the loop ends, so the
    // reference to each step stays valid.
    for (const DoctorStep& step : doctor_steps()) run_step(context, step, fix, rows);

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
        // Name and detail are moved out of the row, while the level is a plain enum and can still
        // be read here. Rows keep their order.
        outcome.checks.push_back(DoctorCheck{
            std::move(row.name), std::string(status_word(row.level)), std::move(row.detail)});
    }
    return outcome;
}

namespace {

// One line a row: a mark for its status, the name and the detail; then the
// totals.
std::string doctor_text(const Voice& voice, const DoctorOutcome& outcome) {
    // A pass of its own, because the column width must be known before the first line is written.
    // Widths are taken after voice.name, on the text that is printed: names 8 and 13 wide give
    // name_w 13.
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
        // Any word but "pass" and "warn" gets the cross, in line with status_word, which falls
        // back to "fail".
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
    // Warnings do not spoil the verdict: 11 passed and 3 warnings is Done, while a single fail
    // makes it Incomplete. The function itself returns success either way.
    handover(shown(outcome, doctor_text,
                   outcome.fail_count == 0 ? Shown::Verdict::Done : Shown::Verdict::Incomplete));
    return Unit{};
}

}  // namespace

Operation doctor_operation() {
    // The key "fix" is what run_doctor asks args.flag for; changing one without the other would
    // cut the flag off from the checks.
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
