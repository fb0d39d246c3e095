// The doctor driver: the fourteen checks strictly one after another, their
// rows in order, and the tally of pass, warn and fail.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/doctor_internal.h"
#include "home/layout.h"

namespace zib {
namespace {

void append(std::vector<CheckRow>& rows, CheckRow row) {
    rows.push_back(std::move(row));
}

void append(std::vector<CheckRow>& rows, std::vector<CheckRow> more) {
    for (CheckRow& row : more) rows.push_back(std::move(row));
}

// One step of the doctor: the directories of the home its check works in,
// and the check. A directory that cannot be used (a link or a file in its
// place, or one that cannot be made) gives the step one row in place of the
// check's own, named for the step, saying why it could not look; the check
// runs only when all of them are usable.
struct Step {
    const char* name;
    std::vector<HomeSubdir> needs;
    std::function<void(std::vector<CheckRow>&)> run;
};

void run_step(const Context& context, const Step& step, std::vector<CheckRow>& rows) {
    for (const HomeSubdir which : step.needs) {
        auto dir = usable_home_subdir(context.home, which);
        if (dir.is_err()) {
            rows.push_back({step.name, "could not look: " + dir.error().message, CheckLevel::Warn});
            return;
        }
    }
    step.run(rows);
}

}  // namespace

DoctorOutcome doctor_result(const Context& context, bool fix) {
    using enum HomeSubdir;
    const auto& c = context;
    // Each step runs to completion before the next starts, so a later step
    // sees what an earlier one created or repaired.
    const Step steps[] = {
        {"qrv layout", {}, [&](auto& rows) { append(rows, check_layout(c, fix)); }},
        {"home privacy", {}, [&](auto& rows) { append(rows, check_home_privacy(c, fix)); }},
        {"env vars", {}, [&](auto& rows) { append(rows, check_env_vars(c)); }},
        // The wrapper pid files in the status directory keep perches alive.
        {"stale perches",
         {Zibery, Status},
         [&](auto& rows) { append(rows, check_stale_perches(c, fix)); }},
        {"orphan dirs",
         {Zibery, Status},
         [&](auto& rows) { append(rows, check_orphan_dirs(c, fix)); }},
        {"registry", {Zibery}, [&](auto& rows) { append(rows, check_registry(c, fix)); }},
        {"pid files", {Status}, [&](auto& rows) { append(rows, check_pid_files(c, fix)); }},
        {"spool capacity", {Zibery}, [&](auto& rows) { append(rows, check_spool_capacity(c)); }},
        {"tracked", {Tracked}, [&](auto& rows) { append(rows, check_tracked(c, fix)); }},
        {"sync", {Tracked}, [&](auto& rows) { append(rows, check_sync(c)); }},
        {"offline perches", {Zibery}, [&](auto& rows) { append(rows, check_offline_perches(c)); }},
        {"duplicate perches",
         {Zibery},
         [&](auto& rows) { append(rows, check_duplicate_perches(c, fix)); }},
        {"orphan psyches", {Zibery}, [&](auto& rows) { append(rows, check_orphan_psyches(c)); }},
        {"orphan workers", {Zibery}, [&](auto& rows) { append(rows, check_orphan_workers(c)); }},
    };
    std::vector<CheckRow> rows;
    for (const Step& step : steps) run_step(context, step, rows);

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
