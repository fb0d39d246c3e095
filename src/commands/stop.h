#pragma once
// The stop command: end one perch or all of them.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "commands/outcomes.h"

namespace zib {

// all: stop every perch (the id is ignored); else stop the one id. Neither
// gives "stop requires an ID or --all"; an id that is not one plain directory
// name gives "invalid perch id: " and the id. Both errors touch nothing.
Result<StopOutcome, CommandError> stop_result(std::optional<std::string_view> id, bool all);

// Deletes the perch's markers and its inbox message files; keeps its record,
// spool and everything else. dir lies in the zibery; nothing is deleted
// through a link (a perch directory, "nested" or "inbox" that is a link is
// not cleaned through). True when every marker and message file is gone
// after; failures are otherwise ignored.
bool soft_clean_perch(const std::filesystem::path& dir);
// The same for a dir below the zibery the caller already holds.
bool soft_clean_perch(const std::filesystem::path& zibery, const std::filesystem::path& dir);

}  // namespace zib
