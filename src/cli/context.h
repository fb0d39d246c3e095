#pragma once
// The context the command line runs an operation in: the home and the
// session's perch from the environment, notices on standard error, the
// process's environment. The command line is the one place that reads the
// environment to find the home.

#include <filesystem>
#include <string_view>

#include "commands/operation.h"
#include "home/layout.h"

namespace zib::cli {

// One line on standard error: the text (its control characters shown as
// visible escapes) and a line feed; in cyan (between ESC "[36m" and
// ESC "[0m") when standard error is a terminal and NO_COLOR is unset.
void print_notice(std::string_view line);

// The platform default home directory; creates nothing. Throws HomeError
// when the environment gives none.
std::filesystem::path default_home_dir();

// The home QRV_HOME names when it is set and not empty, else the platform
// default; creates nothing. When the environment gives no home, the home
// returned says why, and its first use ends the command with that message.
zib::Home home_from_environment();

zib::Context command_line_context();

}  // namespace zib::cli
