#pragma once
// The front ends of the commands that serve. Their rows in the operation
// table (commands/serve_operations.cpp) declare that they run in the
// foreground until they are stopped, and how they detach; each front end
// is a file of its own here (serve_<name>.cpp) that runs its command on
// this process's standard streams. A new serving command is its row, its
// front end and its line in the table of serving.cpp.

#include <string>

#include "cli/command_line.h"
#include "commands/operation.h"

namespace zib::cli {

struct ServingFrontEnd {
    // The declaration of the operation it serves: the table is keyed by it.
    Operation (*operation)();
    // Runs the command given until it is stopped: the exit status.
    int (*serve)(const Command& command);
    // When the parser refused the arguments: the exit status of a front end
    // that serves all the same (the MCP server, whose client learns what is
    // wrong from it). None: the usage error is shown, exit status 2.
    int (*refused)(const Operation& operation, std::string parser_message) = nullptr;
};

// The front end of an operation that serves; none for any other.
const ServingFrontEnd* serving_front_end(const Operation& operation);

// The front ends, each in its own file.
int serve_perch_command(const Command& command);
int serve_mcp_command(const Command& command);
int serve_mcp_refusing(const Operation& mcp, std::string parser_message);

}  // namespace zib::cli
