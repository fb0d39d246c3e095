#include "commands/log.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "commands/send.h"
#include "home/layout.h"
#include "home/message_store.h"
#include "home/perch_path.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Times past this (some time in 2255) are shown as this: a stored time is
// whatever its writer put there, and the clock's type reaches no further.
constexpr std::int64_t kLatestShownMs = 9'000'000'000'000;

LogEntry entry_of(const StoredMessage& m) {
    LogEntry entry;
    entry.at = m.at_ms;
    entry.from = m.from;
    entry.to = m.to;
    if (!m.key.empty()) entry.message = m.key;
    if (!m.reply_to.empty()) entry.reply_to = m.reply_to;
    entry.state = m.delivered ? LogState::HandedOut : LogState::Pending;
    entry.text = m.text;
    return entry;
}

std::chrono::system_clock::time_point time_of(std::int64_t ms) {
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kLatestShownMs)));
}

// What a log shows: the messages to or from one perch (or all), of one
// thread (or all). A thread grows as replies to its messages come.
struct Selection {
    std::string perch;
    std::optional<std::set<std::string, std::less<>>> thread;

    bool wants(const StoredMessage& m) const {
        if (!perch.empty() && m.to != perch && m.from != perch) return false;
        return !thread || thread->contains(m.key);
    }

    // Takes the replies among `messages` into the thread, replies to them
    // too, whatever their order.
    void take_in(const std::vector<StoredMessage>& messages) {
        if (!thread) return;
        for (bool grew = true; grew;) {
            grew = false;
            for (const StoredMessage& m : messages) {
                if (m.key.empty() || m.reply_to.empty() || thread->contains(m.key)) continue;
                if (thread->contains(m.reply_to)) grew = thread->insert(m.key).second;
            }
        }
    }
};

Result<Unit, Error> check_request(const Home& home, const LogRequest& request) {
    if (request.perch.empty()) return Unit{};
    if (!is_usable_perch_id(request.perch)) {
        return Error{"not a usable perch id: " + request.perch};
    }
    if (!is_dir(resolve_perch(home, request.perch).dir)) {
        return Error{"no perch named " + request.perch};
    }
    return Unit{};
}

// The rows of the spool of `perch` above `after_row`, appended to `out`;
// the highest row read. A spool that cannot be read gives none this time.
std::int64_t read_rows(const Perch& perch, std::int64_t after_row,
                       std::vector<StoredMessage>& out) {
    auto rows = spool_messages(perch, after_row);
    if (rows.is_err()) return after_row;
    std::int64_t last = after_row;
    for (StoredMessage& m : rows.value()) {
        last = std::max(last, m.row);
        out.push_back(std::move(m));
    }
    return last;
}

// The selection of a request over every message stored so far, which it
// is sorted into: the thread's message is looked up among them.
Result<Selection, Error> select(const LogRequest& request,
                                const std::vector<StoredMessage>& stored) {
    Selection selection{request.perch, std::nullopt};
    if (request.thread.empty()) return selection;
    auto found = find_message(stored, request.thread);
    if (found.is_err()) return std::move(found).error();
    selection.thread.emplace();
    for (const StoredMessage& m : thread_of(stored, found.value())) {
        if (!m.key.empty()) selection.thread->insert(m.key);
    }
    return selection;
}

// What the files of a spool look like from outside: every commit changes
// the database or its journal, and so this. Where a watch cannot tell the
// marker from other names (it reports any change of the directory), the
// follower's own look at the spool makes changes too (the journal's side
// files come and go with its connection); those change none of this once
// the look is over, so they lead to no further look.
struct SpoolStamp {
    std::optional<fs::file_time_type> db_time, journal_time, marker_time;
    std::uintmax_t db_size = 0, journal_size = 0;
    friend bool operator==(const SpoolStamp&, const SpoolStamp&) = default;
};

SpoolStamp spool_stamp(const Perch& perch) {
    SpoolStamp stamp;
    const auto look = [](const fs::path& file, std::optional<fs::file_time_type>& time,
                         std::uintmax_t* size) {
        std::error_code ec;
        const auto t = fs::last_write_time(file, ec);
        if (!ec) time = t;
        if (size != nullptr) {
            const auto n = fs::file_size(file, ec);
            *size = ec ? 0 : n;
        }
    };
    const fs::path db = perch.dir / names::spool_db;
    look(db, stamp.db_time, &stamp.db_size);
    look(fs::path(db).concat("-wal"), stamp.journal_time, &stamp.journal_size);
    look(perch.dir / names::has_messages, stamp.marker_time, nullptr);
    return stamp;
}

// One perch followed: the marker watch of its directory, the last row read
// from its spool, and how the spool looked after that read.
struct FollowedPerch {
    Perch perch;
    std::optional<DirWatch> marker;
    std::int64_t last_row = 0;
    bool due = true;  // its spool is to be read
    std::optional<SpoolStamp> stamp = std::nullopt;
};

// Where a nested perch may appear: a top-level perch's "nested" directory,
// watched itself once it is there, else the perch's directory for that
// name.
struct NestWatch {
    DirWatch watch;
    bool inside = false;
};

// How often the zibery is listed again while perches keep appearing.
constexpr int kRescanRounds = 16;

struct Following {
    fs::path zibery;
    std::function<void(std::string_view)> notice;
    std::optional<DirWatch> zibery_watch;
    std::map<fs::path, NestWatch> nests;
    std::vector<FollowedPerch> perches;
    bool told_limit = false;

    void tell(const std::string& line) const {
        if (notice) notice(line);
    }

    // Brings the watches in line with the perches below the zibery: the
    // ones found for the first time get their watch and are due to be read
    // from their first row; the ones gone are dropped. Each watch is opened
    // before its directory is read, so that nothing written in between is
    // missed.
    // Follows the perches there are now. A perch that appears while the
    // watches of the directories it may appear in are being opened is
    // reported by none of them: the zibery is listed again once they are
    // open, until the listing holds still.
    void rescan() {
        std::vector<Perch> found = perch_dirs(zibery);
        for (int round = 0; round < kRescanRounds; ++round) {
            follow(found);
            std::vector<Perch> again = perch_dirs(zibery);
            const bool same =
                std::equal(again.begin(), again.end(), found.begin(), found.end(),
                           [](const Perch& a, const Perch& b) { return a.dir == b.dir; });
            if (same) return;
            found = std::move(again);
        }
    }

    void follow(std::vector<Perch> found) {
        std::map<fs::path, NestWatch> kept_nests;
        for (const Perch& perch : found) {
            if (perch.dir.parent_path() != zibery) continue;
            const fs::path nest = perch.dir / names::nested;
            const bool inside = is_plain_dir_below(zibery, nest);
            const auto old = nests.find(nest);
            if (old != nests.end() && old->second.inside == inside) {
                kept_nests.emplace(nest, std::move(old->second));
                continue;
            }
            auto watch =
                inside ? DirWatch::open(nest) : DirWatch::open(perch.dir, fs::path(names::nested));
            if (watch) {
                kept_nests.emplace(nest, NestWatch{std::move(*watch), inside});
            } else {
                tell("cannot watch " + path_display(perch.dir) +
                     ": perches nested in it later are not followed");
            }
        }
        nests = std::move(kept_nests);
        std::vector<FollowedPerch> kept;
        for (Perch& perch : found) {
            const auto old = std::find_if(perches.begin(), perches.end(),
                                          [&](const auto& p) { return p.perch.dir == perch.dir; });
            if (old != perches.end()) {
                kept.push_back(std::move(*old));
                continue;
            }
            FollowedPerch followed{std::move(perch), std::nullopt};
            followed.marker = DirWatch::open(followed.perch.dir, fs::path(names::has_messages));
            if (!followed.marker) {
                tell("cannot watch " + path_display(followed.perch.dir) +
                     ": its new messages are not followed");
            }
            kept.push_back(std::move(followed));
        }
        perches = std::move(kept);
    }

    // What a wait waits on: the cancel first, then the zibery, the nests
    // and the perches.
    std::vector<NativeWaitable> handles(const Wakeup* cancel) {
        std::vector<NativeWaitable> all;
        if (cancel != nullptr) all.push_back(cancel->native());
        if (zibery_watch) all.push_back(zibery_watch->native());
        for (const auto& [dir, nest] : nests) all.push_back(nest.watch.native());
        for (const FollowedPerch& p : perches) {
            if (p.marker) all.push_back(p.marker->native());
        }
        if (all.size() > kMaxWaitHandles && !told_limit) {
            told_limit = true;
            tell("more directories than can be watched at once (" +
                 std::to_string(kMaxWaitHandles) + "): some perches are not followed");
        }
        return all;
    }

    // Takes in what woke the wait: marks the perches whose marker changed
    // due, and looks for new perches when the zibery or a nest changed.
    void take_changes() {
        bool structure = zibery_watch && zibery_watch->drain();
        for (auto& [dir, nest] : nests) structure = nest.watch.drain() || structure;
        for (FollowedPerch& p : perches) {
            if (p.marker && p.marker->drain()) p.due = true;
        }
        if (structure) rescan();
    }

    // The rows the due perches gained, oldest first.
    std::vector<StoredMessage> read_due() {
        std::vector<StoredMessage> fresh;
        for (FollowedPerch& p : perches) {
            if (!p.due) continue;
            p.due = false;
            SpoolStamp before = spool_stamp(p.perch);
            if (p.stamp && *p.stamp == before) continue;
            p.last_row = read_rows(p.perch, p.last_row, fresh);
            // A commit made during the read is read next time all the same:
            // the stamp taken before the read does not show it.
            p.stamp = before;
        }
        sort_oldest_first(fresh);
        return fresh;
    }
};

std::string state_text(const Voice& voice, LogState state) {
    return state == LogState::Pending ? voice.tone(Tone::Warn, "pending")
                                      : voice.tone(Tone::Dim, "handed out");
}

std::string log_text(const Voice& voice, const LogOutcome& outcome,
                     std::chrono::system_clock::time_point now) {
    if (outcome.messages.empty()) return "no messages\n";
    std::string text;
    for (const LogEntry& entry : outcome.messages) text += log_entry_text(voice, entry, now);
    return text;
}

// The short ids alone, one a line, as a person types them back. A key that
// is not a message id (another program's row) is left out.
std::string log_ids_text(const LogOutcome& outcome) {
    std::string text;
    for (const LogEntry& entry : outcome.messages) {
        if (!entry.message) continue;
        const std::string id = short_id(*entry.message);
        if (message_id_pattern(id) == id) text += id + "\n";
    }
    return text;
}

Result<Unit, Error> run_log(const Context& context, const Args& args, const Handover& handover) {
    LogRequest request;
    if (const auto thread = args.text("thread")) {
        // Read as every command reads an id: an empty one is refused, not
        // taken for no thread at all.
        if (auto id = parse_message_id(*thread); id.is_err()) return std::move(id).error();
        request.thread = *thread;
    }
    // A thread alone is shown whole; else the caller's own perch is the
    // one shown unless another is named.
    if (!args.flag("all")) {
        const std::string self = request.thread.empty() ? context.self : std::string();
        request.perch = args.text("id").value_or(self);
    }
    if (!args.flag("follow")) {
        auto outcome = log_result(context.home, request);
        if (outcome.is_err()) return std::move(outcome).error();
        const auto now = context.now();
        const bool ids_only = args.flag("ids");
        handover(shown(outcome.value(), [now, ids_only](const Voice& voice, const LogOutcome& o) {
            return ids_only ? log_ids_text(o) : log_text(voice, o, now);
        }));
        return Unit{};
    }
    const LogSink show = [&](const LogEntry& entry) {
        Shown s;
        s.json_text = [&] { return to_json_text(entry); };
        s.json_value = [&] { return to_json_value(entry); };
        s.text = [&](const Voice& voice) { return log_entry_text(voice, entry, context.now()); };
        return handover(s);
    };
    return follow_log(context.home, request, show, context.cancel, context.notice);
}

}  // namespace

Result<LogOutcome, Error> log_result(const Home& home, const LogRequest& request) {
    if (auto checked = check_request(home, request); checked.is_err()) {
        return std::move(checked).error();
    }
    const std::vector<StoredMessage> stored = every_stored_message(home);
    auto selection = select(request, stored);
    if (selection.is_err()) return std::move(selection).error();
    LogOutcome outcome;
    for (const StoredMessage& m : stored) {
        if (selection.value().wants(m)) outcome.messages.push_back(entry_of(m));
    }
    return outcome;
}

Result<Unit, Error> follow_log(const Home& home, const LogRequest& request, const LogSink& show,
                               const Wakeup* cancel,
                               const std::function<void(std::string_view)>& notice) {
    if (auto checked = check_request(home, request); checked.is_err()) {
        return std::move(checked).error();
    }
    Following following{zibery_dir(home), notice, std::nullopt, {}, {}, false};
    following.zibery_watch = DirWatch::open(following.zibery);
    if (!following.zibery_watch) {
        following.tell("cannot watch " + path_display(following.zibery) +
                       ": perches that appear later are not followed");
    }
    following.rescan();
    std::vector<StoredMessage> stored = following.read_due();
    auto selected = select(request, stored);
    if (selected.is_err()) return std::move(selected).error();
    Selection& selection = selected.value();
    const Error unshown{"cannot write standard output"};
    for (;;) {
        for (const StoredMessage& m : stored) {
            if (cancel != nullptr && cancel->raised()) return Unit{};
            if (selection.wants(m) && !show(entry_of(m))) return unshown;
        }
        // No time limit: only a change or the cancel ends the wait.
        for (;;) {
            if (cancel != nullptr && cancel->raised()) return Unit{};
            (void)wait_any(following.handles(cancel), std::nullopt);
            if (cancel != nullptr && cancel->raised()) return Unit{};
            following.take_changes();
            stored = following.read_due();
            if (!stored.empty()) break;
        }
        selection.take_in(stored);
    }
}

std::string log_entry_text(const Voice& voice, const LogEntry& entry,
                           std::chrono::system_clock::time_point now) {
    const std::string from =
        entry.from.empty() ? std::string("(no sender)") : voice.name(entry.from);
    std::string line = voice.tone(Tone::Dim, local_time_text(time_of(entry.at), now)) + "  " +
                       from + " \u2192 " + voice.name(entry.to);
    if (entry.message) {
        line += "  " + voice.tone(Tone::Dim, voice.name(short_id(*entry.message)));
    }
    if (entry.reply_to) {
        line += "  " + voice.tone(Tone::Dim, "re " + voice.name(short_id(*entry.reply_to)));
    }
    line += "  " + state_text(voice, entry.state);
    const std::string text = voice.lines(entry.text);
    if (text.find('\n') == std::string::npos) {
        if (!text.empty()) line += "  " + text;
        return line + "\n";
    }
    // Each line of a longer text under the first, indented.
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        line += "\n    ";
        line += rest.substr(0, end);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return line + "\n";
}

Operation log_operation() {
    return {.name = "log",
            .summary = "Show the messages the spools hold",
            .params = {{.key = "id",
                        .name = "id",
                        .help = "Perch whose messages to show, sent to it or by it (default: "
                                "$ZIB, else every perch; with --thread, the whole thread)",
                        .perch_id = true,
                        .excludes = "all",
                        .tool_help = "The perch whose messages to show, sent to it or by it "
                                     "(default: this session's perch)"},
                       {.key = "all",
                        .name = "--all",
                        .type = ParamType::Flag,
                        .help = "Show every perch's messages"},
                       {.key = "thread",
                        .name = "--thread",
                        .help = "Only the thread that holds this message (its id, or its first 8 "
                                "or more hex digits)",
                        .message_id = true},
                       {.key = "follow",
                        .name = "--follow",
                        .type = ParamType::Flag,
                        .help = "After them, show each new message as it comes, until "
                                "interrupted",
                        .reach = Reach::CommandLine},
                       {.key = "ids",
                        .name = "--ids",
                        .type = ParamType::Flag,
                        .help = "Print only the messages' ids (their first 12 digits), one per "
                                "line (for shell completion)",
                        .reach = Reach::CommandLine,
                        .excludes = "follow"}},
            .run = run_log,
            .tool_title = "Read the message log",
            .tool_description =
                "Returns the messages the spools hold, pending and handed out, oldest first: "
                "those sent to or by a perch (default: this session's perch), or every perch's "
                "(all), or only the thread that holds a message (thread: its id or first 8 or "
                "more hex digits). Marks nothing read.",
            .read_only = true,
            .output_schema = json_schema_of<LogOutcome>,
            .may_wait = [](const Args& args) { return args.flag("follow"); },
            .until_interrupted = [](const Args& args) { return args.flag("follow"); },
            .json_help = "Print the messages as JSON (with --follow, one JSON line each)",
            .examples = {"zib log", "zib log alpha", "zib log --all --follow",
                         "zib log --thread 8d41e0c2"}};
}

}  // namespace zib
