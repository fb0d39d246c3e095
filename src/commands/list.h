#pragma once
// The list command: every perch under the zibery, online and offline, with
// its state word and pending message count.

#include "commands/outcomes.h"
#include "home/layout.h"

namespace zib {

ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_psyches);

}  // namespace zib
