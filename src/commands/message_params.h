#pragma once
// What the commands that send a message share: its parameters and its
// sender.

#include <string>
#include <vector>

#include "commands/operation.h"

namespace zib {

// The parameters send and ring share: the target, the message and, on the
// command line, the sender.
std::vector<Param> message_params();

// The sender of a send, ring or reply: --from, else the caller's own perch.
std::string sender_of(const Context& context, const Args& args);

}  // namespace zib
