#pragma once
// The ways a message can travel to a perch. Each route is one row of
// plain functions: whether a perch is up where the route reaches it, and a
// delivery that says how far the message got. A send asks the routes in
// the order of the table and falls back to the target's spool when none
// delivered (send.h); the commands that say "online" (list, who, whoami,
// doing, a send to every live perch) ask the routes too, so that the word
// means one thing whichever route reaches a perch.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "home/perch_path.h"
#include "home/perch_record.h"

namespace zib {

// How far a route took a message.
enum class Delivery {
    Stored,   // the receiver committed the message and acknowledged it
    Written,  // the whole message was written to a receiver that proves nothing
    Missed,   // the route could not deliver it: the next route is asked, then the spool
};

// A message on its way, as every route carries it.
struct OutgoingMessage {
    std::string_view sender_id;  // may be empty: nobody can reply to it
    std::string_view text;       // trimmed, within the cap
    std::string_view key;        // its random key; a copy queued later has the same one
    std::string_view reply_to;   // the id of the message it answers, or empty
};

// A perch a command asks about: its id (none for a directory whose name is
// not text), the directory it was found in (which a route that does not
// keep perches on this machine need not look at), and its record as the
// caller read it from there (none when that is not a valid record).
struct PresenceQuery {
    std::optional<std::string_view> id;
    const std::filesystem::path& dir;
    const std::optional<InfoJson>& record;
};

struct Route {
    std::string_view name;

    // Whether the perch is up where this route reaches it: "online" as the
    // listing, whoami and @all say it.
    bool (*online)(const PresenceQuery& perch);

    // Whether a send reaches the target up now, asked once a send before
    // anything is written. A message this route delivers to a target it
    // reaches is `sent`; a target no route reaches that has no directory is
    // no perch.
    bool (*reaches)(const Perch& target);

    // Delivers the message; `reached` is what `reaches` said of the target.
    // `Written` counts only for a target reached: otherwise the message
    // goes on to the next route and the spool, as for `Missed`. A route
    // that cannot tell whether the receiver kept the message says `Missed`;
    // every attempt and the spool's copy carry the same key, by which a
    // spool keeps a message once.
    Delivery (*deliver)(const Perch& target, bool reached, const OutgoingMessage& message);
};

// The routes, in the order a send asks them (route.cpp holds the table).
std::vector<Route> routes();

// Whether some route has the perch online.
bool is_perch_online(const std::vector<Route>& table, const PresenceQuery& perch);

}  // namespace zib
