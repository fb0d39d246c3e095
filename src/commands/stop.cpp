#include "commands/stop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs_util.h"
#include "base/owner_lock.h"
#include "base/process.h"
#include "commands/operation.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_cleanup.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/perch_removal.h"
#include "home/perch_walk.h"
#include "home/registry.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A perch asked to end gets kGracefulEnd to commit what it has read; one
// still there is ended outright and waited for up to kHardEnd more.
constexpr milliseconds kGracefulEnd{3000};
constexpr milliseconds kHardEnd{2000};
constexpr milliseconds kEndPoll{15};
constexpr auto kEndSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kGracefulEnd + kHardEnd);

// A perch's process that a stop ends: proven to be the perch's (it holds
// the perch's lock and is the process its record names), and held from the
// proof on, so that every request and every look at its end concern it
// alone.
struct Target {
    fs::path dir;
    LockHolder holder;
    bool ended = false;
};

// The pid a record names, with its start time when it has one.
struct RecordedPid {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> started;
};

// The number pid of a valid record of a directory reached through no link,
// the same number when read for signalling (none past 32 bits), with its
// start time. Never this process, and never the system's first one: no
// perch is either, and a record naming one names no process of a perch.
std::optional<RecordedPid> signallable_record(const fs::path& zibery, const fs::path& dir) {
    if (!is_plain_dir_below(zibery, dir)) return std::nullopt;
    const auto record = read_info_json(dir);
    if (!record) return std::nullopt;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    if (pid == nullptr || read_info_pid_to_signal(dir) != *pid) return std::nullopt;
    if (*pid <= 1 || *pid == current_pid()) return std::nullopt;
    return RecordedPid{*pid, record->pid_started};
}

// What a stop finds of the process of the perch at dir: the one to end, or
// why a process that runs is left alone, and the directory with it; neither
// when no process runs for it (a leftover, which is cleaned).
struct Finding {
    std::optional<Target> target;
    std::optional<std::string> left_alone;
};

std::string not_signalled(std::string_view label, const std::string& why) {
    return std::string(label) + ": " + why + "; it was not signalled and nothing was cleaned";
}

// A process is the perch's only when it holds the perch's lock and its
// record names it. A record naming any other process that runs (by the
// identity rule of liveness.h: a pid alone, a start time that matches, a
// perch of a zib that took no lock) names no process to signal, nor one to
// clean under; nor does a lock whose holder the record does not name (a
// perch coming up, say). One naming a process that has ended, or whose pid
// went to another process, is a leftover.
Finding find_process(const fs::path& zibery, const fs::path& dir, std::string_view label) {
    Finding found;
    if (!is_plain_dir_below(zibery, dir)) return found;
    auto holder = find_lock_holder(zibery, dir / names::perch_lock);
    const auto recorded = signallable_record(zibery, dir);
    if (holder && recorded && holder->pid() == recorded->pid) {
        found.target = Target{dir, std::move(*holder)};
        return found;
    }
    if (recorded && is_recorded_process_alive(recorded->pid, recorded->started)) {
        found.left_alone = not_signalled(label, "process " + std::to_string(recorded->pid) +
                                                    " that its record names does not hold the "
                                                    "perch's lock");
    } else if (holder) {
        found.left_alone = not_signalled(label, "process " + std::to_string(holder->pid()) +
                                                    " holds the perch's lock but its record "
                                                    "does not name it");
    }
    return found;
}

// What a stop says of a perch whose recorded pid now belongs to another
// process, which it leaves alone; nothing for any other perch.
std::optional<std::string> reused_pid_notice(const fs::path& zibery, const fs::path& dir,
                                             std::string_view label) {
    const auto target = signallable_record(zibery, dir);
    if (!target || !target->started || has_pid_ended(target->pid) ||
        is_recorded_process_alive(target->pid, target->started)) {
        return std::nullopt;
    }
    return std::string(label) + " was not running: its pid " + std::to_string(target->pid) +
           " now belongs to another process, which was left alone";
}

bool all_ended(std::vector<Target>& targets) {
    bool all = true;
    for (Target& target : targets) {
        if (!target.ended) target.ended = target.holder.ended();
        all = all && target.ended;
    }
    return all;
}

void wait_for_end(std::vector<Target>& targets, milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (!all_ended(targets) && Clock::now() < deadline) std::this_thread::sleep_for(kEndPoll);
}

// Asks every process to end (the poison marker the perch watches, and
// request_end), waits for them to commit what they have read and go, ends
// those still there outright, through the same hold, and waits once more.
// Each wait is bounded.
void end_processes(const fs::path& zibery, std::vector<Target>& targets) {
    if (targets.empty()) return;
    for (const Target& target : targets) {
        (void)write_empty_file_below(zibery, target.dir / names::poison);
        (void)target.holder.request_end();
    }
    wait_for_end(targets, kGracefulEnd);
    if (all_ended(targets)) return;
    for (const Target& target : targets) {
        if (!target.ended) (void)target.holder.terminate();
    }
    wait_for_end(targets, kHardEnd);
}

std::string not_ended_notice(std::string_view label) {
    return std::string(label) + " did not end within " + std::to_string(kEndSeconds.count()) +
           " s; nothing of it was cleaned";
}

std::string came_up_notice(std::string_view label) {
    return std::string(label) +
           " came up while the others were stopped; it was not signalled "
           "and nothing was cleaned";
}

// Only a registry that is there as a regular file is touched: a stop never
// makes one, nor writes through a link.
bool registry_present(const fs::path& zibery) {
    const fs::path file = zibery / names::registry;
    return path_exists(file) && is_regular_or_absent(file);
}

// Once the recorded process has ended, its row goes, only while it still
// carries that pid, and so does a row for the id whose process has ended
// or whose pid went to another process (is_registered_process_alive). A
// row held by another running process stays, and the notices say so.
void forget_registration(const fs::path& zibery, std::string_view id,
                         std::optional<std::uint32_t> ended_pid,
                         std::vector<std::string>& notices) {
    if (!registry_present(zibery)) return;
    if (ended_pid) (void)registry_remove_if_pid(zibery, id, *ended_pid);
    const auto holder = registry_pid(zibery, id);
    if (!holder) return;
    if (has_pid_ended(*holder) || !is_registered_process_alive(zibery, id, *holder)) {
        (void)registry_remove_if_pid(zibery, id, *holder);
        return;
    }
    notices.push_back(std::string(id) + " is still registered by the running process " +
                      std::to_string(*holder) + ", which was not stopped");
}

// A perch with a valid record that is not working is soft-cleaned; any
// other directory in a perch position goes with remove_perch_tree, which
// keeps unread mail and running nested perches. Only a directory in a
// perch position is a perch: the registry, the session cache and any other
// file in the zibery stay.
void remove_or_clean(const fs::path& zibery, const fs::path& dir,
                     std::vector<std::string>& notices) {
    if (!is_dir(dir)) return;
    const auto record = read_info_json(dir);
    if (record && record->state != PerchState::Working) {
        (void)soft_clean_perch(zibery, dir);
        return;
    }
    const PerchTreeRemoval removal = remove_perch_tree(zibery, dir);
    for (const KeptPart& kept : removal.kept) {
        notices.push_back("kept " + kept.label + ": " + kept.why);
    }
    if (!removal.removed && removal.kept.empty()) {
        notices.push_back("could not remove " + final_name_lossy(dir));
    }
}

// Whether a stop has anything to do at a perch whose process it did not
// end: a marker left by a perch that was up and never took it down
// (ready, .idle-ready) or by a stop that did not finish (poison), or a
// directory the stop deletes (no valid record, or working). A perch that
// was down and clean is not one a stop stopped.
bool has_leftovers(const fs::path& zibery, const fs::path& dir) {
    if (!is_dir(dir)) return false;
    const auto record = read_info_json(dir);
    if (!record || record->state == PerchState::Working) return true;
    if (!is_plain_dir_below(zibery, dir)) return false;
    for (const std::string_view marker : {names::ready, names::idle_ready, names::poison}) {
        if (path_exists(dir / marker)) return true;
    }
    return false;
}

// Every perch position, in the walk's interleaved order; none when the
// zibery cannot be listed.
std::vector<PerchPosition> perch_positions(const fs::path& zibery) {
    auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    return positions ? std::move(*positions) : std::vector<PerchPosition>{};
}

StopOutcome stop_single_perch(const Home& home, std::string_view id) {
    // The directory every other command uses for the id: nested for a
    // worker or psyche id, flat otherwise.
    const fs::path zibery = zibery_dir(home);
    const fs::path dir = resolve_perch(zibery, id).dir;
    StopOutcome outcome{{}, StopMode::Single};
    Finding found = find_process(zibery, dir, id);
    if (found.left_alone) {
        outcome.still_running.emplace_back(id);
        outcome.notices.push_back(*found.left_alone);
        return outcome;
    }
    std::vector<Target> targets;
    if (found.target) targets.push_back(std::move(*found.target));
    if (const auto notice = reused_pid_notice(zibery, dir, id)) outcome.notices.push_back(*notice);
    end_processes(zibery, targets);
    if (!targets.empty() && !targets.front().ended) {
        outcome.still_running.emplace_back(id);
        outcome.notices.push_back(not_ended_notice(id));
        return outcome;
    }
    const bool stopped = !targets.empty() || has_leftovers(zibery, dir);
    // A perch that is down (or has no process) ends on the marker too, should
    // one come up before it is cleaned.
    if (is_dir(dir)) (void)write_empty_file_below(zibery, dir / names::poison);
    forget_session_cache_entry(zibery, id);
    // Only a perch has a row: an id that names no directory (the registry
    // file itself, say) leaves the registry as it is.
    if (!targets.empty()) {
        forget_registration(zibery, id, targets.front().holder.pid(), outcome.notices);
    } else if (is_dir(dir)) {
        forget_registration(zibery, id, std::nullopt, outcome.notices);
    }
    remove_or_clean(zibery, dir, outcome.notices);
    if (stopped) {
        outcome.stopped.emplace_back(id);
    } else {
        outcome.already_down.emplace_back(id);
    }
    return outcome;
}

// The perches' proven processes in the perch positions, but for those in
// known.
std::vector<Target> recorded_targets(const fs::path& zibery, const std::vector<Target>& known) {
    std::vector<Target> found;
    for (const PerchPosition& pos : perch_positions(zibery)) {
        auto target = find_process(zibery, pos.dir, pos.lossy_name).target;
        if (!target) continue;
        const bool seen = std::any_of(known.begin(), known.end(), [&](const Target& k) {
            return k.dir == pos.dir && k.holder.pid() == target->holder.pid();
        });
        if (!seen) found.push_back(std::move(*target));
    }
    return found;
}

StopOutcome stop_all_perches(const Home& home) {
    const fs::path zibery = zibery_dir(home);
    std::vector<Target> targets = recorded_targets(zibery, {});
    end_processes(zibery, targets);
    // A perch that was coming up may have written its record meanwhile.
    std::vector<Target> late = recorded_targets(zibery, targets);
    end_processes(zibery, late);
    targets.insert(targets.end(), std::make_move_iterator(late.begin()),
                   std::make_move_iterator(late.end()));
    clear_session_cache(zibery);

    StopOutcome outcome{{}, StopMode::All};
    // Rows whose process is gone go before the directories do: a row whose
    // pid went to another process is told by the record it still has.
    if (registry_present(zibery)) (void)registry_prune_dead(zibery);
    // What a removal that ended early left in the removal bin goes too.
    for (const fs::path& leftover : left_over_removals(zibery)) {
        for (const KeptPart& kept : remove_perch_tree(zibery, leftover).kept) {
            outcome.notices.push_back("kept " + std::string(names::removal_bin) + "/" + kept.label +
                                      ": " + kept.why);
        }
    }
    for (const PerchPosition& pos : perch_positions(zibery)) {
        bool running = false;
        std::optional<std::uint32_t> ended_pid;
        for (const Target& target : targets) {
            if (target.dir != pos.dir) continue;
            if (target.ended) {
                ended_pid = target.holder.pid();
            } else {
                running = true;
            }
        }
        if (running) {
            outcome.still_running.push_back(pos.lossy_name);
            outcome.notices.push_back(not_ended_notice(pos.lossy_name));
            continue;
        }
        // Nothing is cleaned under a process that runs now: one not proven
        // the perch's, or a perch that came up after the passes above.
        if (!ended_pid) {
            const Finding found = find_process(zibery, pos.dir, pos.lossy_name);
            if (found.left_alone || found.target) {
                outcome.still_running.push_back(pos.lossy_name);
                outcome.notices.push_back(found.left_alone ? *found.left_alone
                                                           : came_up_notice(pos.lossy_name));
                continue;
            }
        }
        if (pos.name && ended_pid && registry_present(zibery)) {
            (void)registry_remove_if_pid(zibery, *pos.name, *ended_pid);
        }
        if (!ended_pid) {
            if (const auto notice = reused_pid_notice(zibery, pos.dir, pos.lossy_name)) {
                outcome.notices.push_back(*notice);
            }
        }
        // Only what was up, or left something to clean, was stopped.
        if (ended_pid || has_leftovers(zibery, pos.dir)) outcome.stopped.push_back(pos.lossy_name);
        remove_or_clean(zibery, pos.dir, outcome.notices);
    }
    return outcome;
}

}  // namespace

Result<StopOutcome, Error> stop_result(const Home& home, std::optional<std::string_view> id,
                                       bool all) {
    if (all) return stop_all_perches(home);
    if (!id) return Error{"stop requires an ID or --all", ErrorCode::Invalid};
    if (!is_usable_perch_id(*id)) {
        return Error{"not a usable perch id: " + std::string(*id), ErrorCode::Invalid};
    }
    // Only a directory is a perch: an id with none (the registry's name, a
    // typing error) stops nothing and says so.
    if (!is_dir(resolve_perch(home, *id).dir)) {
        return Error{"no perch named " + std::string(*id), ErrorCode::NotFound};
    }
    return stop_single_perch(home, *id);
}

namespace {

std::string stop_text(const Voice& voice, const StopOutcome& outcome) {
    if (outcome.stopped.empty()) {
        // A perch that did not end is no perch "to stop" that was missing:
        // its notice tells.
        if (!outcome.still_running.empty()) return "";
        if (outcome.mode == StopMode::Single && !outcome.already_down.empty()) {
            return voice.name(outcome.already_down.front()) + " was not running: nothing to stop\n";
        }
        return "no perches to stop\n";
    }
    std::string ids;
    for (const std::string& id : outcome.stopped) ids += (ids.empty() ? "" : ", ") + voice.name(id);
    if (outcome.mode == StopMode::Single)
        return voice.tone(Tone::Good, "stopped") + " " + ids + "\n";
    const std::size_t n = outcome.stopped.size();
    return voice.tone(Tone::Good, "stopped") + " " + std::to_string(n) + " perch" +
           (n == 1 ? "" : "es") + ": " + ids + "\n";
}

Result<Unit, Error> run_stop(const Context& context, const Args& args, const Handover& handover) {
    const std::optional<std::string> id = args.text("id");
    std::optional<std::string_view> which;
    if (id) which = *id;
    auto stopped = stop_result(context.home, which, args.flag("all"));
    if (stopped.is_err()) return std::move(stopped).error();
    const StopOutcome& outcome = stopped.value();
    Shown s =
        shown(outcome, stop_text,
              outcome.still_running.empty() ? Shown::Verdict::Done : Shown::Verdict::Incomplete);
    s.notices = outcome.notices;
    handover(s);
    return Unit{};
}

}  // namespace

Operation stop_operation() {
    return {.name = "stop",
            .summary = "Stop one perch, or all of them",
            .params = {{.key = "id",
                        .name = "id",
                        .help = "Perch id",
                        .reach = Reach::CommandLine,
                        .perch_id = true,
                        .excludes = "all"},
                       {.key = "all",
                        .name = "--all",
                        .type = ParamType::Flag,
                        .help = "Stop every perch",
                        .reach = Reach::CommandLine}},
            .run = run_stop,
            .examples = {"zib stop alpha", "zib stop --all --json"}};
}

}  // namespace zib
