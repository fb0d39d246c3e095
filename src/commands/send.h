#pragma once
// The send command: one message to one perch, over TCP to its registered
// listener when possible, else into its spool.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/operation.h"
#include "commands/outcomes.h"

namespace zib {

Result<SendOutcome, Error> send_result(const Home& home, std::string_view target_id,
                                       std::string_view sender_id, std::string_view body);

// Why nothing went out to `target`: the message was empty, or no perch has
// that id. Send and ring say it in the same words.
std::string nothing_sent_text(const Voice& voice, bool empty_message, std::string_view target);

// The parameters send and ring share: the target, the message and, on the
// command line, the sender.
std::vector<Param> message_params();

// The sender of a send or ring: --from, else the caller's own perch.
std::string sender_of(const Context& context, const Args& args);

}  // namespace zib
