#pragma once
// The who and doing commands: what each perch is doing (its state, branch,
// activity and the status line its session set), and setting that line.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "commands/outcomes.h"
#include "home/layout.h"

namespace zib {

// Every perch `zib list` shows, online ones first, with what its record,
// its working tree and its directory tell.
WhoOutcome who_result(const Home& home);

// Sets the status of the perch of the id (nothing: clears it). Setting needs
// the perch up, so that the status names the instance it belongs to.
Result<DoingOutcome, Error> doing_result(const Home& home, std::string_view id,
                                         const std::optional<std::string>& status);

}  // namespace zib
