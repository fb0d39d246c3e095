#pragma once
// The send command: one message to one perch, over TCP to its registered
// listener when possible, else into its spool.

#include <string_view>

#include "base/result.h"
#include "commands/outcomes.h"

namespace zib {

Result<SendOutcome, CommandError> send_result(std::string_view target_id,
                                              std::string_view sender_id, std::string_view body);

}  // namespace zib
