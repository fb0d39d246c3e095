#pragma once
// The send command: one message to one perch, by the first route that
// delivers it (route.h: over TCP to its registered listener), else into its
// spool.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/operation.h"
#include "commands/outcomes.h"
#include "commands/route.h"

namespace zib {

// Sends one message; `reply_to` marks it as the reply to that message id.
// A message sent or queued has its new id in the outcome.
Result<SendOutcome, Error> send_result(const Home& home, std::string_view target_id,
                                       std::string_view sender_id, std::string_view body,
                                       std::string_view reply_to = {});

// send_result over the given routes instead of routes(). The routes are
// asked whether they reach the target, then, in order, to deliver it, until
// one has; a message none delivered is queued in the target's spool under
// the key every route was given. `sent` is said only of a message a route
// delivered to a target it reached, `queued` only of one in a spool (the
// receiver's, when a route stored it for a target it did not reach). A
// target no route reaches and with no directory is no perch.
Result<SendOutcome, Error> send_over_routes(const std::vector<Route>& table, const Home& home,
                                            std::string_view target_id, std::string_view sender_id,
                                            std::string_view body, std::string_view reply_to = {});

// The target that stands for every live perch but the sender.
inline constexpr std::string_view kEveryLivePerch = "@all";

// The perches a send's target names: one id; several separated by commas
// (a perch whose id has a comma in it and exists is named whole); or
// kEveryLivePerch, every live perch (state "live" and online) but the
// sender, in the order of their ids (an error when there is none).
Result<std::vector<std::string>, Error> send_targets(const Home& home, std::string_view targets,
                                                     std::string_view sender_id);

// Sends the message to each target as send_result does, all at once (up to
// a bound of threads, in the order given), each target's outcome or error
// in its place: one that fails or is slow keeps none of the others from
// theirs. The fatal home failure is thrown once every thread is done.
std::vector<SendAttempt> send_to_each(const Home& home, const std::vector<std::string>& targets,
                                      std::string_view sender_id, std::string_view body);

// The human line of a send's outcome (a reply's too).
std::string send_outcome_text(const Voice& voice, const SendOutcome& outcome);

// Why nothing went out to `target`: the message was empty, or no perch has
// that id. Send and ring say it in the same words.
std::string nothing_sent_text(const Voice& voice, bool empty_message, std::string_view target);

}  // namespace zib
