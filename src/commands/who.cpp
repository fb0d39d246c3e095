#include "commands/operation.h"

namespace zib {

Operation who_operation() { return {.name = "who", .summary = "(not yet)"}; }

Operation doing_operation() {
  return {.name = "doing", .summary = "(not yet)"};
}

} // namespace zib
