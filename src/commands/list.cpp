#include "commands/list.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fs_util.h"
#include "commands/operation.h"
#include "commands/route.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"
#include "home/spool.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

bool is_listed_state(PerchState state, bool include_psyches) {
    switch (state) {
        case PerchState::Spine:
        case PerchState::Touch:
        case PerchState::Working:
            return false;
        case PerchState::Psyche:
            return include_psyches;
        default:
            return true;
    }
}

// A name that is not a usable id (not valid text, say) names no spool: its
// replacement text would make a directory of a perch that is not there. The
// spool counted is the one of the id the name spells, resolved as send
// resolves it. Counting makes nothing: where that perch has no directory or
// no spool, it has no mail (opening a spool would make both).
std::uint64_t pending_count(const fs::path& zibery, const PerchPosition& pos) {
    if (!pos.name || !is_usable_perch_id(*pos.name)) return 0;
    const Perch perch = resolve_perch(zibery, *pos.name);
    if (!is_plain_dir_below(zibery, perch.dir) || !path_exists(perch.dir / names::spool_db)) {
        return 0;
    }
    const auto count = spool_pending_count(perch);
    if (count.is_err() || count.value() < 0) return 0;
    return static_cast<std::uint64_t>(count.value());
}

}  // namespace

void visit_listed_perches(const Home& home, const ListFilter& filter,
                          const std::function<void(const ListedPerch&)>& visit) {
    const fs::path zibery = zibery_dir(home);
    auto positions = walk_perch_positions(zibery, WalkOrder::TopLevelFirst);
    if (!positions) return;
    // UTF-8 byte order is code point order.
    std::stable_sort(
        positions->begin(), positions->end(),
        [](const PerchPosition& a, const PerchPosition& b) { return a.lossy_name < b.lossy_name; });

    const std::vector<Route> table = routes();
    for (const PerchPosition& pos : *positions) {
        const auto record = read_info_json(pos.dir);
        if (record && !is_listed_state(record->state, filter.include_psyches)) continue;
        std::optional<std::string_view> id;
        if (pos.name) id = *pos.name;
        const bool online = is_perch_online(table, {id, pos.dir, record});
        // Live: a session's perch that is up. A record left behind by one
        // that ended still says "live", but nobody answers there.
        const bool is_live = is_live_perch(record, online);
        if (filter.live_only && !is_live) continue;

        if (!online && (!record || filter.online_only)) continue;
        const std::string state =
            record ? std::string(perch_state_json_name(record->state)) : std::string("unknown");
        visit({pos, record,
               PerchInfo{pos.lossy_name, pending_count(zibery, pos), state, online, is_live}});
    }
}

ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_psyches) {
    ListOutcome outcome;
    visit_listed_perches(
        home, {online_only, live_only, include_psyches}, [&outcome](const ListedPerch& listed) {
            (listed.info.online ? outcome.online : outcome.offline).push_back(listed.info);
        });
    return outcome;
}

namespace {

// A table for people, online perches first; with --ids only the ids, one a
// line. An id that escaping would change (control characters) cannot be
// typed back as it is shown, so --ids leaves it out.
std::string list_text(const Voice& voice, const ListOutcome& outcome, bool ids_only) {
    std::string text;
    if (ids_only) {
        for (const auto* group : {&outcome.online, &outcome.offline}) {
            for (const PerchInfo& p : *group) {
                if (voice.name(p.id) == p.id) text += p.id + "\n";
            }
        }
        return text;
    }
    struct Row {
        std::string id, state, live;
        const PerchInfo* perch;
    };
    std::vector<Row> rows;
    for (const auto* group : {&outcome.online, &outcome.offline}) {
        for (const PerchInfo& p : *group) {
            // A session's perch is live only while it is up: the state alone
            // does not make it so, and the column says why.
            const bool live_state = p.state == perch_state_json_name(PerchState::Live);
            const std::string live = p.is_live ? "yes" : live_state ? "no (offline)" : "no";
            rows.push_back({voice.name(p.id), voice.name(p.state), live, &p});
        }
    }
    if (rows.empty()) return "no perches\n";
    std::size_t id_w = 2;
    std::size_t state_w = 5;
    std::size_t live_w = 4;
    for (const Row& row : rows) {
        id_w = std::max(id_w, display_width(row.id));
        state_w = std::max(state_w, display_width(row.state));
        live_w = std::max(live_w, display_width(row.live));
    }
    text += voice.tone(Tone::Bold, pad("ID", id_w) + "  " + pad("STATE", state_w) + "  ONLINE  " +
                                       pad("LIVE", live_w) + "  PENDING") +
            "\n";
    for (const Row& row : rows) {
        const PerchInfo& p = *row.perch;
        const std::string online = pad(p.online ? "yes" : "no", 6);
        text += pad(row.id, id_w) + "  " + pad(row.state, state_w) + "  " +
                voice.tone(p.online ? Tone::Good : Tone::Dim, online) + "  " +
                pad(row.live, live_w) + "  " + std::to_string(p.pending) + "\n";
    }
    return text + std::to_string(outcome.online.size()) + " online, " +
           std::to_string(outcome.offline.size()) + " offline\n";
}

Result<Unit, Error> run_list(const Context& context, const Args& args, const Handover& handover) {
    const ListOutcome outcome = list_result(context.home, args.flag("online_only"),
                                            args.flag("live_only"), args.flag("include_psyches"));
    const bool ids_only = args.flag("ids");
    handover(shown(outcome, [ids_only](const Voice& voice, const ListOutcome& o) {
        return list_text(voice, o, ids_only);
    }));
    return Unit{};
}

}  // namespace

Operation list_operation() {
    return {.name = "list",
            .summary = "List perches, online first",
            .params = {{.key = "online_only",
                        .name = "--online",
                        .type = ParamType::Flag,
                        .help = "Only online perches",
                        .tool_help = "Leave out offline perches"},
                       {.key = "live_only",
                        .name = "--live",
                        .type = ParamType::Flag,
                        .help = "Only live perches",
                        .reach = Reach::CommandLine},
                       {.key = "include_psyches",
                        .name = "--psyches",
                        .type = ParamType::Flag,
                        .help = "Include psyche perches"},
                       {.key = "ids",
                        .name = "--ids",
                        .type = ParamType::Flag,
                        .help = "Print only the ids, one per line (for shell completion)",
                        .reach = Reach::CommandLine}},
            .run = run_list,
            .tool_title = "List perches",
            .tool_description =
                "Lists the perches on this machine, online ones first, with their state and the "
                "number of messages waiting for each.",
            .read_only = true,
            .output_schema = json_schema_of<ListOutcome>,
            .examples = {"zib list", "zib list --online", "zib list --live --json",
                         "zib list --ids", "zib list --psyches"}};
}

}  // namespace zib
