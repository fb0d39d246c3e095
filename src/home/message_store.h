#pragma once
// The messages the spools hold, read as a conversation: every row a spool
// keeps (pending, and the delivered ones it still keeps), found by the id
// its sender was shown, and gathered into threads by their reply marks.
// Reading changes nothing but what opening a spool does (an older spool
// gets its new columns); a perch without a spool gets none made.
//
// Nothing here loads a spool whole: rows are looked up by their id, their
// key or their mark (each has an index), a walk over many spools holds only
// the place of each row and reads a row's text when its turn comes, and at
// most a few spools are open at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "home/perch_path.h"

namespace zib {

// One row of a spool, with the perch whose spool holds it. A head is a row
// without its text (`text` empty) and with its sender cut after 256
// characters: what lookups and threads hold.
struct StoredMessage {
    std::string to;        // the perch whose spool holds it
    std::int64_t row = 0;  // its row id in that spool
    std::string from;
    std::string text;
    std::string key;                            // its id; empty when it was stored without one
    std::string reply_to;                       // the id it answers; empty for none
    std::int64_t at_ms = 0;                     // when it was stored, milliseconds since 1970
    bool delivered = false;                     // handed out to a reader
    std::optional<std::int64_t> handed_out_at;  // seconds, when this toolkit handed it out
    friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// Whether a row is still there, and handed out.
struct RowState {
    std::int64_t row = 0;
    bool delivered = false;
    std::optional<std::int64_t> handed_out_at;  // seconds
};

// The spool of one perch, open for looking rows up. Texts that are not
// valid UTF-8 come with U+FFFD for what is not text.
class SpoolReader {
  public:
    // Nothing when the perch has no spool (reading makes none). A spool
    // that cannot be read is an error: "cannot read the spool of <id>:
    // <reason>" (not a database, not a regular file, ...).
    static Result<std::optional<SpoolReader>, Error> open(const Perch& perch);

    SpoolReader(SpoolReader&&) = default;
    SpoolReader& operator=(SpoolReader&&) = delete;
    SpoolReader(const SpoolReader&) = delete;
    SpoolReader& operator=(const SpoolReader&) = delete;
    ~SpoolReader() = default;

    const Perch& perch() const { return perch_; }

    // The whole row of that id; nothing when it is gone (or expired).
    Result<std::optional<StoredMessage>, Error> row(std::int64_t id);
    // The id and time of each row above `after_row`, in row order: only the
    // rows from `from` when it is given.
    Result<Unit, Error> places(
        std::int64_t after_row, const std::optional<std::string>& from,
        const std::function<void(std::int64_t row, std::int64_t at_ms)>& each);
    // The heads of the rows whose id begins with `pattern` (lower-case hex,
    // as message_id_pattern gives it), at most three.
    Result<std::vector<StoredMessage>, Error> heads_with_id_prefix(std::string_view pattern);
    // The heads of the rows that answer the message `key`, in row order.
    Result<std::vector<StoredMessage>, Error> heads_replying_to(std::string_view key);
    // The heads of the rows that answer any of the messages `keys`.
    Result<std::vector<StoredMessage>, Error> heads_replying_to_any(
        const std::vector<std::string>& keys);
    // Which of the rows are still there, and whether each is handed out.
    Result<std::vector<RowState>, Error> states_of(const std::vector<std::int64_t>& rows);
    // The greatest row id the spool ever gave (its AUTOINCREMENT sequence;
    // the greatest id there when it has none).
    Result<std::int64_t, Error> last_row();

  private:
    SpoolReader(Perch perch, SqliteDb db) : perch_(std::move(perch)), db_(std::move(db)) {}
    Result<std::vector<StoredMessage>, Error> heads(SqliteStmt& stmt);

    Perch perch_;
    SqliteDb db_;  // declared before the statements: they are finalized first
    std::optional<SqliteStmt> row_stmt_;
    std::optional<SqliteStmt> key_stmt_;
    std::optional<SqliteStmt> replies_stmt_;
};

// The spools of one zibery read together: each opened when first needed,
// and at most `max_open` open at once (the one used longest ago is closed
// to make room). A pointer it gives is valid until its next call.
class SpoolReaders {
  public:
    explicit SpoolReaders(std::filesystem::path zibery, std::size_t max_open = 16);

    const std::filesystem::path& zibery() const { return zibery_; }

    // The reader of the perch's spool; nullptr when the perch has none;
    // SpoolReader::open's error when it cannot be read.
    Result<SpoolReader*, Error> of(const Perch& perch);
    // The reader of the spool of the perch of that id; nullptr when the id
    // is not usable or the perch has no spool.
    Result<SpoolReader*, Error> of_id(std::string_view id);
    // Closes the reader of that perch, so that the next use opens its spool
    // again (a spool replaced in between is then the new one).
    void close(const Perch& perch);

  private:
    std::filesystem::path zibery_;
    std::size_t max_open_;
    std::list<SpoolReader> open_;  // the one used last first
};

// Every row the spool of `perch` holds that is pending or delivered (an
// expired one is neither), in row order, with rows above `after_row` only,
// whole. A perch with no spool has none.
Result<std::vector<StoredMessage>, Error> spool_messages(const Perch& perch,
                                                         std::int64_t after_row = 0);

// Every perch directory below the zibery, flat and nested, with a record or
// not, in the order of the walk over them: each position whose name is a
// usable id and is the directory that id resolves to.
std::vector<Perch> perch_dirs(const std::filesystem::path& zibery);

// Which rows a walk over spools reads: those of `perch`'s spool above
// `after_row`, and of those only the ones from `from` when it is given.
struct SpoolSource {
    Perch perch;
    std::int64_t after_row = 0;
    std::optional<std::string> from = std::nullopt;
};

// A spool that could not be read: the id of its perch, and why.
struct UnreadableSpool {
    std::string perch;
    Error why;
};

// What a walk over spools read: per source, the greatest row id seen (its
// after_row when none), and each spool that could not be read.
struct WalkRead {
    std::vector<std::int64_t> last_rows;
    std::vector<UnreadableSpool> unreadable;
};

// Calls `each` with every row the sources select, whole, oldest first (by
// the time it was stored, then by perch and row), one at a time: while it
// runs only the place of each row is held, and its text is read when its
// turn comes. A row gone by then is left out. `each` returning false ends
// the walk. A spool that cannot be read is left out and its error noted.
WalkRead walk_in_order(SpoolReaders& readers, const std::vector<SpoolSource>& sources,
                       const std::function<bool(const StoredMessage&)>& each);

// What a person may type for a message id: the whole id, or at least its
// first MESSAGE_ID_PREFIX_MIN hex digits (either case). The lower-case form,
// or nothing when the text cannot be a message id.
inline constexpr std::size_t MESSAGE_ID_PREFIX_MIN = 8;
std::optional<std::string> message_id_pattern(std::string_view text);

// The one reading of a message id that every command uses: the
// message_id_pattern of the text, or the error "not a message id: X (...)"
// for one that cannot be an id (an empty one and one with blanks around it
// among them: no blank is taken away).
Result<std::string, Error> parse_message_id(std::string_view text);

// The error of an id that more than one message's id begins with:
// "message id X is ambiguous: give more of it".
Error ambiguous_message_id(std::string_view id);

// The heads of the messages whose id begins with `pattern` (a
// message_id_pattern) in the spools of `perches`, one for each id, at most
// two (two are enough to tell an ambiguous prefix). Spools that cannot be
// read are left out and their errors noted in `unreadable`.
std::vector<StoredMessage> heads_with_id_prefix(SpoolReaders& readers,
                                                const std::vector<Perch>& perches,
                                                std::string_view pattern,
                                                std::vector<Error>* unreadable = nullptr);

// The one message whose id is `id` or begins with it, in the spools of
// `perches`, whole: parse_message_id's error for a text that cannot be one,
// "no message X in the spools" when none has it (naming a spool that could
// not be read, when one could not), "message id X is ambiguous" when
// several do.
Result<StoredMessage, Error> find_message(SpoolReaders& readers, const std::vector<Perch>& perches,
                                          std::string_view id);

// The head of the message whose id is `key`, looked for first in the spool
// of `likely` (the perch it was sent to), then in every other spool of
// `perches`; nothing when none holds it.
std::optional<StoredMessage> head_with_key(SpoolReaders& readers, const std::vector<Perch>& perches,
                                           std::string_view key, std::string_view likely);

// The heads of the messages that answer `message`, oldest first: looked up
// in the spool of its sender, where replies go, and in every other spool of
// `perches` when that one holds none.
std::vector<StoredMessage> replies_to(SpoolReaders& readers, const std::vector<Perch>& perches,
                                      const StoredMessage& message);

// The heads of the thread that holds `message`: the message it answers, and
// that one's, up to the first, then every reply to any of them, oldest
// first (a reply always after what it answers). Each step is a lookup by
// key or by mark in the spool where the message it looks for goes (a reply
// goes to the spool of the sender of what it answers), and once the walk
// is done one look in every spool for replies stored anywhere else; so the
// time grows with the thread, not with the spools' size.
std::vector<StoredMessage> thread_of(SpoolReaders& readers, const std::vector<Perch>& perches,
                                     const StoredMessage& message);

}  // namespace zib
