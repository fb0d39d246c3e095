#pragma once
// The bash completion of zib, written from the operation table: the
// subcommands, their options, which options take a value, the fixed values
// of an option and where a perch id goes.

#include <string>
#include <vector>

#include "commands/operation.h"

namespace zib::cli {

std::string completion_script(const std::vector<Operation>& operations);

}  // namespace zib::cli
