#pragma once
// The front ends of the commands that serve. Their rows in the operation
// table (commands/serve_operations.cpp) declare that they run in the
// foreground until they are stopped, and how they detach; each front end
// is a file of its own here (serve_<name>.cpp) that runs its command on
// this process's standard streams. A new serving command is its row, its
// front end and its line in the table of serving.cpp.

#include <string>

#include "commands/operation.h"

namespace zib::cli {

struct ServingFrontEnd {
    // The declaration of the operation it serves: the table is keyed by it.
    Operation (*operation)();
    // Runs the command with the arguments given (and whether --json was)
    // until it is stopped: the exit status.
    int (*serve)(const Operation& operation, const Args& args, bool json);
    // When the parser refused the arguments (its message): the exit status
    // of a front end that serves all the same (the MCP server, whose client
    // learns what is wrong from it). None: the usage error is shown, exit
    // status 2.
    int (*refused)(const Operation& operation, const std::string& parser_message) = nullptr;
};

// The front end of an operation that serves; none for any other.
const ServingFrontEnd* serving_front_end(const Operation& operation);

// The front ends, each in its own file. They include nothing of the option
// parser: its header costs every file that includes it start-up time.
int serve_perch_command(const Operation& perch, const Args& args, bool json);
int serve_mcp_command(const Operation& mcp, const Args& args, bool json);
int serve_mcp_refusing(const Operation& mcp, const std::string& parser_message);

}  // namespace zib::cli
