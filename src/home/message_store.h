#pragma once
// The messages the spools hold, read as a conversation: every row a spool
// keeps (pending, and the delivered ones it still keeps), found by the id
// its sender was shown, and gathered into threads by their reply marks.
// Reading changes nothing but what opening a spool does (an older spool
// gets its new columns); a perch without a spool gets none made.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "home/layout.h"
#include "home/perch_path.h"

namespace zib {

// One row of a spool, with the perch whose spool holds it.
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

// Every row the spool of `perch` holds that is pending or delivered (an
// expired one is neither), in row order, with rows above `after_row` only.
// Texts that are not valid UTF-8 come with U+FFFD for what is not text. A
// perch with no spool has none.
Result<std::vector<StoredMessage>, Error> spool_messages(const Perch& perch,
                                                         std::int64_t after_row = 0);

// Every perch directory below the zibery, flat and nested, with a record or
// not, in the order of the walk over them: each position whose name is a
// usable id and is the directory that id resolves to.
std::vector<Perch> perch_dirs(const std::filesystem::path& zibery);

// Every message of every spool of the home, oldest first (by the time it
// was stored, then by perch and row). A spool that cannot be read is left
// out.
std::vector<StoredMessage> every_stored_message(const Home& home);

// Orders messages oldest first, as every_stored_message gives them.
void sort_oldest_first(std::vector<StoredMessage>& messages);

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

// The messages whose id begins with `pattern` (a message_id_pattern), one
// for each id.
std::vector<StoredMessage> messages_with_id_prefix(const std::vector<StoredMessage>& messages,
                                                   std::string_view pattern);

// The one message whose id is `id` or begins with it, among `messages`:
// parse_message_id's error for a text that cannot be one, "no message X in
// the spools" when none has it, "message id X is ambiguous" when several do.
Result<StoredMessage, Error> find_message(const std::vector<StoredMessage>& messages,
                                          std::string_view id);

// The thread that holds `message`: the message it answers, and that one's,
// up to the first, then every reply to any of them, oldest first (a reply
// always after what it answers).
std::vector<StoredMessage> thread_of(const std::vector<StoredMessage>& messages,
                                     const StoredMessage& message);

}  // namespace zib
