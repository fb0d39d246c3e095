#pragma once
// The declarations of the commands that serve (serve_operations.cpp): the
// command line keys their front ends by them (cli/serving.h).

#include "commands/operation.h"

namespace zib {

Operation perch_operation();
Operation mcp_operation();

}  // namespace zib
