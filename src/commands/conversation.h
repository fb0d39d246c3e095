#pragma once
// Replies and receipts: messages found by the id their sender was shown.

#include <string>
#include <vector>

#include "base/result.h"
#include "commands/outcomes.h"
#include "home/layout.h"

namespace zib {

// Where each of the messages is, found in the spools of the home; an id
// that cannot be one, or that names several messages, is an error.
Result<ReceiptOutcome, Error> receipts_of(const Home& home, const std::vector<std::string>& ids);

}  // namespace zib
