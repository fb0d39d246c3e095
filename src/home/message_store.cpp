/*
 * Looks up stored messages across the spools of many perches and puts them in order: by place in
 * time, by id or id prefix, and by what they answer. A SpoolReader wraps one spool's connection
 * and turns result rows into StoredMessage values. SpoolReaders lends out a bounded set of them,
 * most recently used first, and the free functions ask it again for a reader whenever they turn to
 * another spool. Walks and threads first gather light data (row places, message heads) and sort
 * it; a full row is fetched by its id when it is needed. A null reader means that the perch has no
 * spool, which callers treat as holding no messages, not as an error.
 */
#include "home/message_store.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "home/perch_walk.h"
#include "home/spool.h"
#include "home/spool_sql.h"

namespace zib {
namespace {

// Each open reader keeps a small page cache: a walk reads each row once.
constexpr const char* kReaderCacheSql = "PRAGMA cache_size = -256";

// Valid UTF-8 text as it is; anything else with U+FFFD for what is not text.
std::string text_lossy(const SqliteStmt& stmt, int col) {
    if (auto text = column_utf8_text(stmt, col)) return std::move(*text);
    return utf8_lossy(stmt.column_text(col));
}

// The row the statement stands on, in the columns of kSpoolSelectKeptSql.
StoredMessage message_at(const SqliteStmt& stmt, const std::string& to) {
    StoredMessage m;
    m.to = to;
    m.row = stmt.column_int64(0);
    m.from = text_lossy(stmt, 1);
    if (stmt.column_type(2) != SqliteType::Null) m.text = text_lossy(stmt, 2);
    // The time in milliseconds comes from column 7 when an integer is stored there; otherwise it
    // is worked out from the whole seconds in column 3, so 1700 there gives 1700000.
    // SpoolReader::places applies the same rule to its own columns; the two must agree, or a walk
    // would be sorted by other times than its messages carry.
    m.at_ms = stmt.column_type(7) == SqliteType::Integer ? stmt.column_int64(7)
                                                         : stmt.column_int64(3) * 1000;
    m.key = text_lossy(stmt, 4);
    m.reply_to = text_lossy(stmt, 5);
    m.delivered = stmt.column_int64(6) != 0;
    // Stays unset unless the column holds an integer, so a missing hand-out time is not mistaken
    // for time 0.
    if (stmt.column_type(8) == SqliteType::Integer) m.handed_out_at = stmt.column_int64(8);
    return m;
}

// Puts the perch's id in front of the cause and gives the error the code Store whatever code `why`
// had, so callers of a reader see one kind of failure for a spool.
Error unreadable_spool(const Perch& perch, const Error& why) {
    return Error{"cannot read the spool of " + perch.id + ": " + why.message, ErrorCode::Store};
}

// Packs a list into one text parameter, for example the rows 3 and 7 into [3,7], so that the
// statement's text stays the same however many values there are. The dump throws on strings that
// are not valid UTF-8; keys read through text_lossy have been decoded already.
std::string json_array_of(const auto& values) {
    return nlohmann::json(values).dump();
}

}  // namespace

// ---- SpoolReader -------------------------------------------------------------

Result<std::optional<SpoolReader>, Error> SpoolReader::open(const Perch& perch) {
    // Reading makes no spool: a perch that never had a message has none.
    if (!path_exists(perch.dir / names::spool_db)) return std::optional<SpoolReader>{};
    auto db = open_spool(perch.zibery, perch.dir);
    if (db.is_err()) return unreadable_spool(perch, db.error());
    (void)db.value().exec(kReaderCacheSql);
    return std::optional<SpoolReader>{SpoolReader(perch, std::move(db).value())};
}

// Prepares the statement on the first call and keeps it for later ones, since a walk calls this
// once per message. An empty result means the query gave no row for the id, for instance because
// it was deleted after its place was listed; that is not an error.
Result<std::optional<StoredMessage>, Error> SpoolReader::row(std::int64_t id) {
    if (!row_stmt_) {
        auto prepared = db_.prepare(spool_select_row_sql());
        if (prepared.is_err()) return unreadable_spool(perch_, prepared.error());
        row_stmt_.emplace(std::move(prepared).value());
    }
    SqliteStmt& stmt = *row_stmt_;
    // SQLite refuses to bind to a statement that has been stepped and not reset, and an earlier
    // call that failed in step() returned without its closing reset. Resetting first makes the
    // kept statement usable again.
    auto bound = stmt.reset();
    if (bound.is_ok()) bound = stmt.bind_all(spool_now(), id);
    if (bound.is_err()) return unreadable_spool(perch_, bound.error());
    auto step = stmt.step();
    if (step.is_err()) return unreadable_spool(perch_, step.error());
    std::optional<StoredMessage> found;
    if (step.value()) found = message_at(stmt, perch_.id);
    // Done with the row: the statement holds no snapshot between calls.
    (void)stmt.reset();
    return found;
}

// Lists where messages stand without building them, so that a caller can order a great many rows
// at little cost. `each` runs while the statement is still open on its snapshot and should stay
// short. When a step fails half-way, `each` has already been called for the rows before it, and
// the caller has to decide what to do with those.
Result<Unit, Error> SpoolReader::places(
    std::int64_t after_row, const std::optional<std::string>& from,
    const std::function<void(std::int64_t row, std::int64_t at_ms)>& each) {
    auto prepared = db_.prepare(spool_select_places_sql());
    if (prepared.is_err()) return unreadable_spool(perch_, prepared.error());
    SqliteStmt& stmt = prepared.value();
    auto bound = stmt.bind_all(spool_now(), after_row, from);
    if (bound.is_err()) return unreadable_spool(perch_, bound.error());
    for (;;) {
        auto step = stmt.step();
        if (step.is_err()) return unreadable_spool(perch_, step.error());
        if (!step.value()) return Unit{};
        const std::int64_t at_ms = stmt.column_type(1) == SqliteType::Integer
                                       ? stmt.column_int64(1)
                                       : stmt.column_int64(2) * 1000;
        each(stmt.column_int64(0), at_ms);
    }
}

// Collects the rows of a statement its caller has already bound. On an error it returns without
// the reset, which is why the callers that keep their statement reset it before they bind again.
Result<std::vector<StoredMessage>, Error> SpoolReader::heads(SqliteStmt& stmt) {
    std::vector<StoredMessage> found;
    for (;;) {
        auto step = stmt.step();
        if (step.is_err()) return unreadable_spool(perch_, step.error());
        if (!step.value()) break;
        found.push_back(message_at(stmt, perch_.id));
    }
    (void)stmt.reset();
    return found;
}

// Finds messages by a range of keys instead of a pattern match. For ab12 the bounds are ab12 and
// ab12g: ab12f0 lies between them, ab13 beyond. This relies on the pattern being lower-case hex
// digits, the form message_id_pattern produces.
Result<std::vector<StoredMessage>, Error> SpoolReader::heads_with_id_prefix(
    std::string_view pattern) {
    if (!key_stmt_) {
        auto prepared = db_.prepare(spool_select_key_range_sql());
        if (prepared.is_err()) return unreadable_spool(perch_, prepared.error());
        key_stmt_.emplace(std::move(prepared).value());
    }
    // Every id that begins with the prefix sorts from it up to the prefix
    // followed by "g", which no hex digit reaches.
    const std::string upper = std::string(pattern) + "g";
    auto bound = key_stmt_->reset();
    if (bound.is_ok()) bound = key_stmt_->bind_all(spool_now(), pattern, upper);
    if (bound.is_err()) return unreadable_spool(perch_, bound.error());
    return heads(*key_stmt_);
}

Result<std::vector<StoredMessage>, Error> SpoolReader::heads_replying_to(std::string_view key) {
    if (!replies_stmt_) {
        auto prepared = db_.prepare(spool_select_replies_sql());
        if (prepared.is_err()) return unreadable_spool(perch_, prepared.error());
        replies_stmt_.emplace(std::move(prepared).value());
    }
    auto bound = replies_stmt_->reset();
    if (bound.is_ok()) bound = replies_stmt_->bind_all(spool_now(), key);
    if (bound.is_err()) return unreadable_spool(perch_, bound.error());
    return heads(*replies_stmt_);
}

// Asks for the replies to a whole list of keys in one query, where heads_replying_to would need
// one per key. The statement is prepared anew for the call and not kept. An empty list is answered
// without touching the spool.
Result<std::vector<StoredMessage>, Error> SpoolReader::heads_replying_to_any(
    const std::vector<std::string>& keys) {
    if (keys.empty()) return std::vector<StoredMessage>{};
    auto prepared = db_.prepare(spool_select_replies_to_any_sql());
    if (prepared.is_err()) return unreadable_spool(perch_, prepared.error());
    auto bound = prepared.value().bind_all(spool_now(), json_array_of(keys));
    if (bound.is_err()) return unreadable_spool(perch_, bound.error());
    return heads(prepared.value());
}

// Returns one state per result row, in the order the query gives them. Nothing here lines the
// result up with `rows`: a row the query does not find has no entry, so match them by the row
// number in the state and not by position.
Result<std::vector<RowState>, Error> SpoolReader::states_of(const std::vector<std::int64_t>& rows) {
    std::vector<RowState> states;
    if (rows.empty()) return states;
    auto prepared = db_.prepare(kSpoolSelectRowStatesSql);
    if (prepared.is_err()) return unreadable_spool(perch_, prepared.error());
    SqliteStmt& stmt = prepared.value();
    auto bound = stmt.bind_all(json_array_of(rows));
    if (bound.is_err()) return unreadable_spool(perch_, bound.error());
    for (;;) {
        auto step = stmt.step();
        if (step.is_err()) return unreadable_spool(perch_, step.error());
        if (!step.value()) return states;
        RowState state{stmt.column_int64(0), stmt.column_int64(1) != 0, std::nullopt};
        if (stmt.column_type(2) == SqliteType::Integer) state.handed_out_at = stmt.column_int64(2);
        states.push_back(state);
    }
}

Result<std::int64_t, Error> SpoolReader::last_row() {
    // The sequence of an AUTOINCREMENT table never goes back, even when the
    // newest rows are deleted. A table another program made without
    // AUTOINCREMENT has no sequence; its next id is one above the greatest.
    std::int64_t sequence = 0;
    // A failed sequence query counts as 0 and leaves the answer to the greatest id; a failure of
    // the second query is reported. If 12 was the last id given and rows 11 and 12 are gone, the
    // sequence 12 wins over the greatest id 10.
    if (auto seq = db_.query_int64(kSpoolSequenceSql); seq.is_ok()) sequence = seq.value();
    auto greatest = db_.query_int64(kSpoolGreatestIdSql);
    if (greatest.is_err()) return unreadable_spool(perch_, greatest.error());
    return std::max(sequence, greatest.value());
}

// ---- SpoolReaders ------------------------------------------------------------

SpoolReaders::SpoolReaders(std::filesystem::path zibery, std::size_t max_open)
    : zibery_(std::move(zibery)), max_open_(std::max<std::size_t>(max_open, 1)) {}

// Keeps open readers in a list with the latest used at the front. A hit is spliced to the front,
// which moves no element, so pointers to it stay good. The returned pointer lasts until its reader
// is pushed out by a later call for another perch or closed; with a maximum of 1 the next newly
// opened spool already ends it. Ask again instead of storing the pointer.
Result<SpoolReader*, Error> SpoolReaders::of(const Perch& perch) {
    const auto held = std::find_if(open_.begin(), open_.end(), [&](const SpoolReader& r) {
        return r.perch().dir == perch.dir;
    });
    if (held != open_.end()) {
        open_.splice(open_.begin(), open_, held);
        return &open_.front();
    }
    // Opened before anything is evicted, so a spool that is absent or cannot be read costs no
    // other reader its place. Neither outcome is remembered: the next call looks at the disk
    // again. For a moment one connection more than the maximum may be open.
    auto opened = SpoolReader::open(perch);
    if (opened.is_err()) return std::move(opened).error();
    if (!opened.value()) return static_cast<SpoolReader*>(nullptr);
    while (open_.size() >= max_open_) open_.pop_back();
    open_.push_front(std::move(*opened.value()));
    return &open_.front();
}

// An id that cannot name a perch gives the same null as a perch without a spool, so a sender or
// recipient id taken from a stored row can be passed in unchecked.
Result<SpoolReader*, Error> SpoolReaders::of_id(std::string_view id) {
    if (!is_usable_perch_id(id)) return static_cast<SpoolReader*>(nullptr);
    return of(resolve_perch(zibery_, id));
}

// Drops the kept reader, and its connection and statements with it; pointers obtained from of()
// for this perch must not be used afterwards. Does nothing when the perch has no open reader.
void SpoolReaders::close(const Perch& perch) {
    open_.remove_if([&](const SpoolReader& r) { return r.perch().dir == perch.dir; });
}

// ---- Reading rows ------------------------------------------------------------

Result<std::vector<StoredMessage>, Error> spool_messages(const Perch& perch,
                                                         std::int64_t after_row) {
    std::vector<StoredMessage> messages;
    auto opened = SpoolReader::open(perch);
    if (opened.is_err()) return std::move(opened).error();
    if (!opened.value()) return messages;
    SpoolReader& reader = *opened.value();
    // The rows are listed first and read one by one afterwards, so the listing statement is
    // finished before the first message is built. A row deleted between the two passes is left
    // out, while a read error gives up the whole list.
    std::vector<std::int64_t> rows;
    auto placed = reader.places(after_row, std::nullopt,
                                [&](std::int64_t row, std::int64_t) { rows.push_back(row); });
    if (placed.is_err()) return std::move(placed).error();
    for (const std::int64_t row : rows) {
        auto m = reader.row(row);
        if (m.is_err()) return std::move(m).error();
        if (m.value()) messages.push_back(std::move(*m.value()));
    }
    return messages;
}

std::vector<Perch> perch_dirs(const std::filesystem::path& zibery) {
    // Every perch directory, with a record or not: a perch that is down (or
    // never came up) keeps the messages queued for it.
    std::vector<Perch> perches;
    // A walk that fails gives an empty list, which the caller cannot tell from a home without
    // perches.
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

// Merges several spools into one sequence by time while holding only the places in memory; a
// message is fetched when its turn comes and let go after `each`. The entries of last_rows match
// `sources` by position. They start at after_row, so a source without a spool keeps its old
// position, and they count the rows listed, whether or not `each` got to see them.
WalkRead walk_in_order(SpoolReaders& readers, const std::vector<SpoolSource>& sources,
                       const std::function<bool(const StoredMessage&)>& each) {
    WalkRead read;
    read.last_rows.reserve(sources.size());
    // The place of every row: when it was stored, whose spool, which row.
    struct Place {
        std::int64_t at_ms;
        std::uint32_t source;
        std::int64_t row;
    };
    std::vector<Place> places;
    for (std::uint32_t i = 0; i < sources.size(); ++i) {
        const SpoolSource& source = sources[i];
        read.last_rows.push_back(source.after_row);
        auto reader = readers.of(source.perch);
        if (reader.is_err()) {
            read.unreadable.push_back({source.perch.id, std::move(reader).error()});
            continue;
        }
        if (reader.value() == nullptr) continue;
        std::int64_t& last = read.last_rows.back();
        auto placed = reader.value()->places(source.after_row, source.from,
                                             [&](std::int64_t row, std::int64_t at_ms) {
                                                 places.push_back({at_ms, i, row});
                                                 last = std::max(last, row);
                                             });
        // The places listed before the error stay in the walk, so a source can be reported as
        // unreadable and still contribute messages.
        if (placed.is_err())
            read.unreadable.push_back({source.perch.id, std::move(placed).error()});
    }
    // Equal times are settled by perch id and then by row, so the order does not depend on how the
    // sources were passed in. Places (1000, b, 4), (1000, a, 9) and (999, b, 5) come out as b 5, a
    // 9, b 4: time goes before row number even within one spool.
    std::stable_sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
        return std::tie(a.at_ms, sources[a.source].perch.id, a.row) <
               std::tie(b.at_ms, sources[b.source].perch.id, b.row);
    });
    // A spool that fails half-way is left for the rest of the walk.
    std::set<std::uint32_t> failed;
    // Asks for the reader again for each place, because with more sources than SpoolReaders may
    // hold open, the one used for the listing can have been evicted by now.
    const auto fetch = [&](const Place& place) -> Result<std::optional<StoredMessage>, Error> {
        auto reader = readers.of(sources[place.source].perch);
        if (reader.is_err()) return std::move(reader).error();
        if (reader.value() == nullptr) return std::optional<StoredMessage>{};
        return reader.value()->row(place.row);
    };
    for (const Place& place : places) {
        if (failed.contains(place.source)) continue;
        auto row = fetch(place);
        if (row.is_err()) {
            read.unreadable.push_back({sources[place.source].perch.id, std::move(row).error()});
            failed.insert(place.source);
            continue;
        }
        // A row that has vanished since it was listed is passed over without calling `each`; a
        // false from `each` ends the walk for all sources.
        if (row.value() && !each(*row.value())) break;
    }
    return read;
}

// ---- Finding messages --------------------------------------------------------

std::optional<std::string> message_id_pattern(std::string_view text) {
    // Accepts a whole id of 32 digits or a long enough beginning of one, and lower-cases it
    // because the key range is compared as text, where capital letters sort apart from small ones:
    // DEADBEEF01 becomes deadbeef01.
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

// Gathers at most two messages with different keys, which is enough to tell a unique prefix from
// an ambiguous one; the remaining perches are then not read. Spools that fail are skipped, with
// their errors added to `unreadable` when the caller passes a list.
std::vector<StoredMessage> heads_with_id_prefix(SpoolReaders& readers,
                                                const std::vector<Perch>& perches,
                                                std::string_view pattern,
                                                std::vector<Error>* unreadable) {
    std::vector<StoredMessage> found;
    for (const Perch& perch : perches) {
        auto reader = readers.of(perch);
        if (reader.is_err() || reader.value() == nullptr) {
            if (reader.is_err() && unreadable != nullptr) unreadable->push_back(reader.error());
            continue;
        }
        auto heads = reader.value()->heads_with_id_prefix(pattern);
        if (heads.is_err()) {
            if (unreadable != nullptr) unreadable->push_back(heads.error());
            continue;
        }
        for (StoredMessage& m : heads.value()) {
            // Two spools never hold one key, but a copy another program made
            // would: the first one found stands for it.
            const bool known = std::any_of(found.begin(), found.end(),
                                           [&](const StoredMessage& f) { return f.key == m.key; });
            if (!known) found.push_back(std::move(m));
            if (found.size() >= 2) return found;
        }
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
                     std::to_string(MESSAGE_ID_PREFIX_MIN) + " or more will do)",
                 ErrorCode::Invalid};
}

Error ambiguous_message_id(std::string_view id) {
    return Error{"message id " + std::string(id) + " is ambiguous: give more of it",
                 ErrorCode::Ambiguous};
}

// Works in two steps: the prefix lookup over the perches settles which message is meant, then its
// row is read in full from the spool it was found in. Uniqueness is judged among the spools that
// could be read; an unreadable one is mentioned just when nothing was found. If the row disappears
// between the steps, the answer is NotFound.
Result<StoredMessage, Error> find_message(SpoolReaders& readers, const std::vector<Perch>& perches,
                                          std::string_view id) {
    auto pattern = parse_message_id(id);
    if (pattern.is_err()) return std::move(pattern).error();
    std::vector<Error> unreadable;
    std::vector<StoredMessage> found =
        heads_with_id_prefix(readers, perches, pattern.value(), &unreadable);
    if (found.size() > 1) return ambiguous_message_id(id);
    if (found.empty()) {
        std::string why = "no message " + std::string(id) + " in the spools";
        if (!unreadable.empty()) why += " (" + unreadable.front().message + ")";
        return Error{why, ErrorCode::NotFound};
    }
    // The whole row, its sender uncut.
    auto reader = readers.of_id(found.front().to);
    if (reader.is_err()) return std::move(reader).error();
    if (reader.value() != nullptr) {
        auto row = reader.value()->row(found.front().row);
        if (row.is_err()) return std::move(row).error();
        if (row.value()) return std::move(*row.value());
    }
    return Error{"no message " + std::string(id) + " in the spools", ErrorCode::NotFound};
}

namespace {

// Adds what the lookup found to `out`; a spool that cannot be read adds
// nothing.
void add_heads(Result<std::vector<StoredMessage>, Error> heads, std::vector<StoredMessage>& out) {
    if (heads.is_err()) return;
    for (StoredMessage& m : heads.value()) out.push_back(std::move(m));
}

// The replies to `message` in the spool where they go: its sender's.
std::vector<StoredMessage> routed_replies(SpoolReaders& readers, const StoredMessage& message) {
    // A reply is addressed to the sender of what it answers, so one spool is enough to look in. No
    // spool, an unusable sender id and a read error all give an empty list.
    std::vector<StoredMessage> replies;
    auto reader = readers.of_id(message.from);
    if (reader.is_ok() && reader.value() != nullptr) {
        add_heads(reader.value()->heads_replying_to(message.key), replies);
    }
    return replies;
}

}  // namespace

std::optional<StoredMessage> head_with_key(SpoolReaders& readers, const std::vector<Perch>& perches,
                                           std::string_view key, std::string_view likely) {
    // The lookup below matches by prefix, so a key shorter than a full id could bring back some
    // other message.
    if (key.size() != 32) return std::nullopt;
    // The likely perch is tried first, which usually saves opening the others, and is then skipped
    // in the loop. Spools that cannot be read are passed over in silence, so an empty result does
    // not prove that the message is nowhere.
    auto reader = readers.of_id(likely);
    if (reader.is_ok() && reader.value() != nullptr) {
        auto heads = reader.value()->heads_with_id_prefix(key);
        if (heads.is_ok() && !heads.value().empty()) return std::move(heads.value().front());
    }
    for (const Perch& perch : perches) {
        if (perch.id == likely) continue;
        auto other = readers.of(perch);
        if (other.is_err() || other.value() == nullptr) continue;
        auto heads = other.value()->heads_with_id_prefix(key);
        if (heads.is_ok() && !heads.value().empty()) return std::move(heads.value().front());
    }
    return std::nullopt;
}

std::vector<StoredMessage> replies_to(SpoolReaders& readers, const std::vector<Perch>& perches,
                                      const StoredMessage& message) {
    if (message.key.size() != 32) return {};
    std::vector<StoredMessage> replies = routed_replies(readers, message);
    // The other spools are searched only when the sender's own gave no reply; once it has one,
    // replies kept elsewhere are not looked for. thread_of makes the wider search.
    if (replies.empty()) {
        for (const Perch& perch : perches) {
            if (perch.id == message.from) continue;
            auto reader = readers.of(perch);
            if (reader.is_err() || reader.value() == nullptr) continue;
            add_heads(reader.value()->heads_replying_to(message.key), replies);
        }
    }
    std::stable_sort(replies.begin(), replies.end(),
                     [](const StoredMessage& a, const StoredMessage& b) {
                         return std::tie(a.at_ms, a.to, a.row) < std::tie(b.at_ms, b.to, b.row);
                     });
    return replies;
}

std::vector<StoredMessage> thread_of(SpoolReaders& readers, const std::vector<Perch>& perches,
                                     const StoredMessage& message) {
    // Up to the first message: what a message answers was sent to its
    // sender. A loop of marks (written by another program) ends where it
    // comes back.
    StoredMessage root = message;
    root.text.clear();
    std::unordered_set<std::string> seen;
    // Climbs one answer at a time: from C, which answers B, which answers A, the root becomes B
    // and then A, whose empty reply_to ends the loop. If a parent cannot be found, the topmost
    // message reached is the root. When A and B answer each other, the climb from A goes to B,
    // finds A already seen and stops with B as root.
    while (!root.reply_to.empty() && seen.insert(root.key).second) {
        auto parent = head_with_key(readers, perches, root.reply_to, root.from);
        if (!parent || seen.contains(parent->key)) break;
        root = std::move(*parent);
    }
    // Then every reply below it: each looked up in the spool of the sender
    // of what it answers; the thread's depth of each, for the order.
    std::vector<StoredMessage> thread;
    std::unordered_map<std::string, std::size_t> depth;
    std::unordered_set<std::string> in_thread;
    if (!root.key.empty()) in_thread.insert(root.key);
    // Follows replies downwards with `pending` as a stack. A key enters in_thread when its message
    // is queued, so none is queued twice and loops come to an end. The depth is stored before the
    // replies are queued, as they look up their parent's: root A gets 0, B answering A gets 1, C
    // answering B gets 2. A message without a key is added but has no replies to look up, since
    // nothing can refer to it.
    const auto walk_down = [&](std::vector<StoredMessage> pending) {
        while (!pending.empty()) {
            StoredMessage m = std::move(pending.back());
            pending.pop_back();
            if (!m.key.empty()) {
                const auto parent = depth.find(m.reply_to);
                const std::size_t d = parent == depth.end() ? 0 : parent->second + 1;
                depth[m.key] = d;
                for (StoredMessage& r : routed_replies(readers, m)) {
                    if (!r.key.empty() && in_thread.insert(r.key).second) {
                        pending.push_back(std::move(r));
                    }
                }
            }
            thread.push_back(std::move(m));
        }
    };
    walk_down({root});
    // A reply another program stored in some other spool: one look in every
    // spool for replies to any message of the thread, until none is new.
    std::vector<std::string> keys;
    for (const StoredMessage& m : thread) {
        if (!m.key.empty()) keys.push_back(m.key);
    }
    // Rounds of one query per spool for all keys still to be asked about. With A and B in the
    // thread, a first round may find X, and walk_down adds X and its reply Y; the second round
    // asks for X and Y alone. A round that adds nothing leaves `keys` empty and ends the loop,
    // which must happen because in_thread admits a key once.
    while (!keys.empty()) {
        std::vector<StoredMessage> found;
        for (const Perch& perch : perches) {
            auto reader = readers.of(perch);
            if (reader.is_err() || reader.value() == nullptr) continue;
            auto heads = reader.value()->heads_replying_to_any(keys);
            if (heads.is_err()) continue;
            for (StoredMessage& r : heads.value()) {
                if (!r.key.empty() && in_thread.insert(r.key).second) found.push_back(std::move(r));
            }
        }
        // Marks where this round's additions begin. Keys before it have already been asked for in
        // the spools, so repeating them would cost time and find nothing the thread lacks.
        const std::size_t before = thread.size();
        walk_down(std::move(found));
        keys.clear();
        for (std::size_t i = before; i < thread.size(); ++i) {
            if (!thread[i].key.empty()) keys.push_back(thread[i].key);
        }
    }
    // Oldest first; a reply stored in the same millisecond as what it
    // answers (clocks of different processes) still comes after it.
    const auto depth_of = [&](const StoredMessage& m) {
        const auto d = depth.find(m.key);
        return d == depth.end() ? std::size_t{0} : d->second;
    };
    // Depth decides only between equal times: a parent at 5000 with depth 0 comes before its reply
    // at 5000 with depth 1. Messages equal in both keep the order in which the walk added them.
    std::stable_sort(thread.begin(), thread.end(),
                     [&](const StoredMessage& a, const StoredMessage& b) {
                         if (a.at_ms != b.at_ms) return a.at_ms < b.at_ms;
                         return depth_of(a) < depth_of(b);
                     });
    return thread;
}

}  // namespace zib
