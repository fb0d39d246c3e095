#include "home/message_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "base/fs_util.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "home/perch_walk.h"
#include "home/spool.h"
#include "home/spool_sql.h"

namespace zib {
namespace {

// Valid UTF-8 text as it is; anything else with U+FFFD for what is not text.
std::string text_lossy(const SqliteStmt& stmt, int col) {
    if (auto text = column_utf8_text(stmt, col)) return std::move(*text);
    return utf8_lossy(stmt.column_text(col));
}

}  // namespace

Result<std::vector<StoredMessage>, Error> spool_messages(const Perch& perch,
                                                         std::int64_t after_row) {
    std::vector<StoredMessage> messages;
    // Reading makes no spool: a perch that never had a message has none.
    if (!is_plain_dir_below(perch.zibery, perch.dir) ||
        !is_regular_or_absent(perch.dir / names::spool_db) ||
        !path_exists(perch.dir / names::spool_db)) {
        return messages;
    }
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return std::move(db).error();
    auto prepared = db.value().prepare(kSpoolSelectKeptSql);
    if (prepared.is_err()) return std::move(prepared).error();
    SqliteStmt& stmt = prepared.value();
    auto bound = stmt.bind_all(spool_now(), after_row);
    if (bound.is_err()) return std::move(bound).error();
    for (;;) {
        auto step = stmt.step();
        if (step.is_err()) return std::move(step).error();
        if (!step.value()) break;
        StoredMessage m;
        m.to = perch.id;
        m.row = stmt.column_int64(0);
        m.from = text_lossy(stmt, 1);
        m.text = text_lossy(stmt, 2);
        m.at_ms = stmt.column_type(7) == SqliteType::Integer ? stmt.column_int64(7)
                                                             : stmt.column_int64(3) * 1000;
        m.key = text_lossy(stmt, 4);
        m.reply_to = text_lossy(stmt, 5);
        m.delivered = stmt.column_int64(6) != 0;
        if (stmt.column_type(8) == SqliteType::Integer) m.handed_out_at = stmt.column_int64(8);
        messages.push_back(std::move(m));
    }
    return messages;
}

std::vector<Perch> perch_dirs(const std::filesystem::path& zibery) {
    // Every perch directory, with a record or not: a perch that is down (or
    // never came up) keeps the messages queued for it.
    std::vector<Perch> perches;
    auto positions = walk_perch_positions(zibery, WalkOrder::Interleaved);
    if (!positions) return perches;
    for (const PerchPosition& position : *positions) {
        if (!position.name || !is_usable_perch_id(*position.name)) continue;
        // The spool of an id is where its id puts it: a flat copy of a
        // nested perch is not where its messages go.
        Perch perch = resolve_perch(zibery, *position.name);
        if (perch.dir == position.dir) perches.push_back(std::move(perch));
    }
    return perches;
}

void sort_oldest_first(std::vector<StoredMessage>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const StoredMessage& a, const StoredMessage& b) {
                         return std::tie(a.at_ms, a.to, a.row) < std::tie(b.at_ms, b.to, b.row);
                     });
}

std::vector<StoredMessage> every_stored_message(const Home& home) {
    std::vector<StoredMessage> all;
    for (const Perch& perch : perch_dirs(zibery_dir(home))) {
        auto rows = spool_messages(perch);
        if (rows.is_err()) continue;
        for (StoredMessage& m : rows.value()) all.push_back(std::move(m));
    }
    sort_oldest_first(all);
    return all;
}

std::optional<std::string> message_id_pattern(std::string_view text) {
    if (text.size() < MESSAGE_ID_PREFIX_MIN || text.size() > 32) return std::nullopt;
    std::string lower;
    for (const char c : text) {
        if (c >= 'A' && c <= 'F') {
            lower.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            lower.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return lower;
}

std::vector<StoredMessage> messages_with_id_prefix(const std::vector<StoredMessage>& messages,
                                                   std::string_view pattern) {
    std::vector<StoredMessage> found;
    for (const StoredMessage& m : messages) {
        if (m.key.size() != 32 || m.key.compare(0, pattern.size(), pattern) != 0) continue;
        // Two spools never hold one key, but a copy another program made
        // would: the first one found stands for it.
        const bool known = std::any_of(found.begin(), found.end(),
                                       [&](const StoredMessage& f) { return f.key == m.key; });
        if (!known) found.push_back(m);
    }
    return found;
}

Result<std::string, Error> parse_message_id(std::string_view text) {
    if (auto pattern = message_id_pattern(text)) return std::move(*pattern);
    // An empty id, or one with blanks around it, is shown in quotes, so that
    // what is wrong with it can be seen.
    const bool blank = text.empty() || text.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
    const std::string shown = blank ? "\"" + std::string(text) + "\"" : std::string(text);
    return Error{"not a message id: " + shown + " (an id is 32 hex digits; its first " +
                 std::to_string(MESSAGE_ID_PREFIX_MIN) + " or more will do)"};
}

Result<StoredMessage, Error> find_message(const std::vector<StoredMessage>& messages,
                                          std::string_view id) {
    auto pattern = parse_message_id(id);
    if (pattern.is_err()) return std::move(pattern).error();
    std::vector<StoredMessage> found = messages_with_id_prefix(messages, pattern.value());
    if (found.size() > 1) {
        return Error{"message id " + std::string(id) + " is ambiguous: give more of it"};
    }
    if (found.empty()) return Error{"no message " + std::string(id) + " in the spools"};
    return std::move(found.front());
}

std::vector<StoredMessage> thread_of(const std::vector<StoredMessage>& messages,
                                     const StoredMessage& message) {
    std::map<std::string, const StoredMessage*, std::less<>> by_key;
    for (const StoredMessage& m : messages) {
        if (!m.key.empty()) by_key.emplace(m.key, &m);
    }
    // Up to the first message; a loop of marks (written by another program)
    // ends where it comes back.
    std::set<std::string, std::less<>> seen;
    const StoredMessage* root = &message;
    while (!root->reply_to.empty() && seen.insert(root->key).second) {
        const auto parent = by_key.find(root->reply_to);
        if (parent == by_key.end()) break;
        root = parent->second;
    }
    // Then every reply below it, level by level.
    std::set<std::string, std::less<>> in_thread;
    std::vector<StoredMessage> thread;
    std::vector<const StoredMessage*> level = {root};
    if (!root->key.empty()) in_thread.insert(root->key);
    while (!level.empty()) {
        std::vector<const StoredMessage*> next;
        for (const StoredMessage* m : level) {
            thread.push_back(*m);
            if (m->key.empty()) continue;
            for (const StoredMessage& r : messages) {
                if (r.reply_to == m->key && !r.key.empty() && in_thread.insert(r.key).second) {
                    next.push_back(&r);
                }
            }
        }
        level = std::move(next);
    }
    // Oldest first; a reply stored in the same millisecond as what it
    // answers (clocks of different processes) still comes after it.
    std::map<std::string, std::size_t, std::less<>> depth;
    for (const StoredMessage& m : thread) {
        const auto parent = depth.find(m.reply_to);
        depth[m.key] = parent == depth.end() ? 0 : parent->second + 1;
    }
    std::stable_sort(thread.begin(), thread.end(),
                     [&](const StoredMessage& a, const StoredMessage& b) {
                         if (a.at_ms != b.at_ms) return a.at_ms < b.at_ms;
                         return depth[a.key] < depth[b.key];
                     });
    return thread;
}

}  // namespace zib
