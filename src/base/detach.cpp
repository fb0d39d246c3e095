// What both platforms share when reading a detached child's first line.

#include "base/detach.h"

namespace zib::detail {

std::optional<std::string> complete_first_line(std::string_view bytes) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

}  // namespace zib::detail
