#pragma once
// Time stamps as text, the one form every time is shown in, to people and
// in JSON: RFC 3339 in UTC with whole seconds, YYYY-MM-DDTHH:MM:SSZ, so
// that byte order is time order.

#include <chrono>
#include <cstdint>
#include <string>

namespace zib {

std::string utc_time_text(std::chrono::system_clock::time_point time);
// The current time in that form.
std::string utc_now_text();

// A stored time, in milliseconds or in seconds since 1970, in that form. A
// stored time is whatever its writer put there: one before 1970 is shown as
// 1970, one past some time in 2255 as that time.
std::string utc_time_text_of_ms(std::int64_t ms);
std::string utc_time_text_of_seconds(std::int64_t seconds);

}  // namespace zib
