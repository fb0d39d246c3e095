/*
 * Cuts ids by code points, so no multibyte character is split.
 */
#include "commands/short_id.h"

#include "base/utf8.h"

namespace zib {

std::string short_id(std::string_view id) {
    return std::string(first_code_points(id, kShortIdDigits));
}

}  // namespace zib
