/*
 * Draws the bytes first and formats them only when the whole fill succeeded.
 */
#include "base/random.h"

#include <vector>

#include "base/digest.h"

namespace zib {

std::optional<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (!fill_random(raw)) return std::nullopt;
    return hex_text(raw);
}

}  // namespace zib
