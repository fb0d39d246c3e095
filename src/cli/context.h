#pragma once
// The context the command line runs an operation in: the session's perch
// from ZIB, notices on standard error, the process's environment.

#include <string_view>

#include "commands/operation.h"

namespace zib::cli {

// One line on standard error: the text (its control characters shown as
// visible escapes) and a line feed; in cyan (between ESC "[36m" and
// ESC "[0m") when standard error is a terminal and NO_COLOR is unset.
void print_notice(std::string_view line);

zib::Context command_line_context();

}  // namespace zib::cli
