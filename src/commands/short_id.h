#pragma once
// A message id as the human lines show it.

#include <cstddef>
#include <string>
#include <string_view>

namespace zib {

// How much of a message id the human lines show: enough to tell messages
// apart, and to be typed back (a prefix of 8 or more digits names one).
inline constexpr std::size_t kShortIdDigits = 12;
std::string short_id(std::string_view id);

}  // namespace zib
