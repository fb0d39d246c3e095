#include "cli/serving.h"

#include <algorithm>
#include <iterator>

#include "commands/serve_operations.h"

namespace zib::cli {
namespace {

// One row a serving command.
const ServingFrontEnd kFrontEnds[] = {
    {perch_operation, serve_perch_command},
    {mcp_operation, serve_mcp_command, serve_mcp_refusing},
};

}  // namespace

const ServingFrontEnd* serving_front_end(const Operation& operation) {
    if (!operation.serving) return nullptr;
    // An operation is known by its name in the table; its declaration
    // gives it.
    const auto found = std::find_if(
        std::begin(kFrontEnds), std::end(kFrontEnds),
        [&](const ServingFrontEnd& row) { return row.operation().name == operation.name; });
    return found != std::end(kFrontEnds) ? found : nullptr;
}

}  // namespace zib::cli
