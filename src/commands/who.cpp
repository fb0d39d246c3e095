/*
 * Answers two questions about perches: what each one is doing, and what status line one of them
 * should carry. Each command has a part that returns a typed outcome (who_result, doing_result), a
 * runner that hands this outcome over, and a function that renders it as text. The status connects
 * them: doing_result writes it into a perch's directory, and who_perch reads it back from there
 * while the perch is online. Both sides pass the perch's record along with the directory, so a
 * status goes with one instance of the perch.
 */
#include "commands/who.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "commands/list.h"
#include "commands/operation.h"
#include "commands/route.h"
#include "home/git_head.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_status.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Starts from what the listing has already found and adds what needs further reads. Without a
// record, the working directory, branch, session, start time and status stay unset, and the perch
// is still reported.
WhoPerch who_perch(const ListedPerch& listed) {
    const PerchInfo& info = listed.info;
    WhoPerch perch{.id = info.id,
                   .state = info.state,
                   .is_live = info.is_live,
                   .online = info.online,
                   .pending = info.pending};
    const fs::path& dir = listed.position.dir;
    if (const auto& record = listed.record) {
        perch.cwd = record->cwd;
        // The branch is looked up afresh from the recorded directory, so a record without a cwd
        // gives no branch.
        if (record->cwd) perch.branch = checked_out_branch(path_from_utf8(*record->cwd));
        perch.session = unless_empty(record->session_id);
        perch.started = record->started;
        // A status speaks for the perch while it is up, and only for the
        // instance it was set for.
        if (info.online) perch.status = read_perch_status(dir, *record);
    }
    // This needs only the directory, so it stays outside the record block and covers perches
    // without a record too.
    perch.last_activity = perch_last_activity(dir);
    return perch;
}

}  // namespace

// Sorts by splitting: each perch goes to one of two lists, and the lists are then joined. Visit
// order is kept within each group, so a (offline), b (online), c (offline), d (online) comes out
// as b, d, a, c.
WhoOutcome who_result(const Home& home) {
    std::vector<WhoPerch> online;
    std::vector<WhoPerch> offline;
    visit_listed_perches(home, {}, [&](const ListedPerch& listed) {
        (listed.info.online ? online : offline).push_back(who_perch(listed));
    });
    WhoOutcome outcome{std::move(online)};
    outcome.perches.insert(outcome.perches.end(), std::make_move_iterator(offline.begin()),
                           std::make_move_iterator(offline.end()));
    return outcome;
}

Result<DoingOutcome, Error> doing_result(const Home& home, std::string_view id,
                                         const std::optional<std::string>& status) {
    // The id is checked before it is resolved to a directory, so unusable text never takes part in
    // a path.
    if (!is_usable_perch_id(id)) {
        return Error{"not a usable perch id: " + std::string(id), ErrorCode::Invalid};
    }
    const Perch perch = resolve_perch(home, id);
    if (!is_plain_dir_below(perch.zibery, perch.dir)) {
        return Error{"no perch named " + std::string(id), ErrorCode::NotFound};
    }
    // Clearing comes before the record and online checks, so a status can be removed even when the
    // perch is down or its record is not valid.
    if (!status) {
        auto cleared = clear_perch_status(perch.zibery, perch.dir);
        if (cleared.is_err()) return std::move(cleared).error();
        return DoingOutcome{std::string(id), std::nullopt};
    }
    // Read once and used for both the online test and the write, so the status is tied to the very
    // instance that was tested. A second read could return the record of a newer one.
    const auto record = read_info_json(perch.dir);
    if (!record) {
        return Error{"perch " + std::string(id) + " has no valid record", ErrorCode::Invalid};
    }
    if (!is_perch_online(routes(), {id, perch.dir, record})) {
        return Error{
            "perch " + std::string(id) + " is not up: a status is shown only while its perch is",
            ErrorCode::Refused};
    }
    // A failure keeps its error code and gains the perch id in its message.
    auto written = write_perch_status(perch.zibery, perch.dir, *record, *status);
    if (written.is_err()) {
        return Error{"cannot set the status of " + std::string(id) + ": " + written.error().message,
                     written.error().code};
    }
    // Reports the capped text, not the text as given, so the caller sees when a long status was
    // shortened.
    return DoingOutcome{std::string(id), capped_status(*status)};
}

namespace {

std::string doing_text(const Voice& voice, const DoingOutcome& outcome) {
    if (!outcome.status) return voice.name(outcome.zib_id) + ": status cleared\n";
    return voice.name(outcome.zib_id) + " is doing: " + voice.name(*outcome.status) + "\n";
}

Result<Unit, Error> run_doing(const Context& context, const Args& args, const Handover& handover) {
    // Only a missing --from falls back to the context's own id. One given as empty text stays
    // empty and ends in the usage error below.
    const std::string id = args.text("from").value_or(context.self);
    if (id.empty()) {
        return Error{"give --from or set ZIB (the status belongs to that perch)", ErrorCode::Usage};
    }
    const bool clear = args.flag("clear");
    std::optional<std::string> status = args.text("status");
    if (clear && status) return Error{"give a status or --clear, not both", ErrorCode::Usage};
    // The trimmed text serves this test only: a status of blanks is refused, while an accepted one
    // is passed on untrimmed.
    if (!clear && (!status || trim_white_space(utf8_lossy(*status)).empty())) {
        return Error{"give the status in words, or --clear to remove it", ErrorCode::Usage};
    }
    // With --clear the status is certainly absent here, as the pair was refused above, and
    // doing_result takes an absent status as the order to clear.
    auto done = doing_result(context.home, id, status);
    if (done.is_err()) return std::move(done).error();
    handover(shown(done.value(), doing_text));
    return Unit{};
}

// A table for people, online perches first: the status last, as it may be
// long; a perch without a branch or status shows "-".
std::string who_text(const Voice& voice, const WhoOutcome& outcome) {
    if (outcome.perches.empty()) return "no perches\n";
    // Holds the texts as they will be shown, so that widths are measured on the same strings that
    // are printed. The pointer refers into outcome.perches, which outlives the rows.
    struct Row {
        std::string id, state, branch;
        const WhoPerch* perch;
    };
    std::vector<Row> rows;
    // The widths start at the lengths of the headings ID, STATE and BRANCH and only grow. An id
    // shown as "alpha" raises the first from 2 to 5, and the heading is padded to match.
    std::size_t id_w = 2;
    std::size_t state_w = 5;
    std::size_t branch_w = 6;
    for (const WhoPerch& p : outcome.perches) {
        Row row{voice.name(p.id), voice.name(p.state), p.branch ? voice.name(*p.branch) : "-", &p};
        id_w = std::max(id_w, display_width(row.id));
        state_w = std::max(state_w, display_width(row.state));
        branch_w = std::max(branch_w, display_width(row.branch));
        rows.push_back(std::move(row));
    }
    std::string text =
        voice.tone(Tone::Bold, pad("ID", id_w) + "  " + pad("STATE", state_w) +
                                   "  ONLINE  PENDING  " + pad("BRANCH", branch_w) + "  STATUS") +
        "\n";
    for (const Row& row : rows) {
        const WhoPerch& p = *row.perch;
        // Padded to the width of the ONLINE heading before the tone is applied, so that styling
        // cannot disturb the column.
        const std::string online = pad(p.online ? "yes" : "no", 6);
        const std::string status = p.status ? voice.name(*p.status) : voice.tone(Tone::Dim, "-");
        text += pad(row.id, id_w) + "  " + pad(row.state, state_w) + "  " +
                voice.tone(p.online ? Tone::Good : Tone::Dim, online) + "  " +
                pad(std::to_string(p.pending), 7) + "  " + pad(row.branch, branch_w) + "  " +
                status + "\n";
    }
    return text;
}

Result<Unit, Error> run_who(const Context& context, const Args& /*args*/,
                            const Handover& handover) {
    const WhoOutcome outcome = who_result(context.home);
    handover(shown(outcome, who_text));
    return Unit{};
}

}  // namespace

Operation who_operation() {
    return {.name = "who",
            .summary = "Show what each perch is doing",
            .params = {},
            .run = run_who,
            .tool_title = "Who is doing what",
            .tool_description =
                "Lists the perches on this machine, online ones first, with their state, the "
                "number of messages waiting for each, the working directory and git branch of "
                "each, when each was last active and the status line its session set with doing.",
            .read_only = true,
            .output_schema = json_schema_of<WhoOutcome>,
            .examples = {"zib who", "zib who --json"}};
}

// The keys status, clear and from must match the names run_doing asks for. The rule that status
// and clear exclude each other is declared here and checked again in run_doing.
Operation doing_operation() {
    return {.name = "doing",
            .summary = "Say what this session's perch is doing",
            .params = {{.key = "status",
                        .name = "words",
                        .type = ParamType::Words,
                        .help = "The status; words are joined with single blanks",
                        .excludes = "clear",
                        .required_unless = "clear",
                        .tool_help = "What this session is working on, one line"},
                       {.key = "clear",
                        .name = "--clear",
                        .type = ParamType::Flag,
                        .help = "Remove the status",
                        .tool_help = "Remove the status instead of setting one"},
                       {.key = "from",
                        .name = "--from",
                        .help = "Perch id (default: $ZIB)",
                        .reach = Reach::CommandLine,
                        .perch_id = true}},
            .run = run_doing,
            .tool_title = "Say what this session is doing",
            .tool_description =
                "Sets a one-line status for this session's perch, shown by who until it is "
                "changed or cleared (clear) or the perch ends. A status longer than 200 "
                "characters is cut.",
            .output_schema = json_schema_of<DoingOutcome>,
            .examples = {"zib doing \"reviewing the parser change\" --from alpha",
                         "zib doing --clear --from alpha"}};
}

}  // namespace zib
