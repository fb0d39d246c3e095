#pragma once
// Time stamps as text: RFC 3339 in UTC with whole seconds,
// YYYY-MM-DDTHH:MM:SSZ, so that byte order is time order.

#include <chrono>
#include <string>

namespace zib {

std::string utc_time_text(std::chrono::system_clock::time_point time);
// The current time in that form.
std::string utc_now_text();

}  // namespace zib
