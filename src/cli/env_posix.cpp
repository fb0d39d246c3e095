/*
 * Looks a variable up with getenv and returns a copy, or nothing when it is not UTF-8.
 */
#include <cstdlib>

#include "base/utf8.h"
#include "cli/env.h"

namespace zib {

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace zib
