#include "commands/operation.h"

namespace zib {

Operation log_operation() { return {.name = "log", .summary = "(not yet)"}; }

} // namespace zib
