#pragma once
// Environment variables read as text. A variable whose value is not valid
// Unicode counts as unset everywhere in the toolkit.

#include <optional>
#include <string>

namespace zib {

// The value of the variable as UTF-8 text; nothing when it is unset or its
// value is not valid Unicode. An empty value is returned as the empty text.
std::optional<std::string> env_text(const char* name);

}  // namespace zib
