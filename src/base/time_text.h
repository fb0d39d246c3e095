#pragma once
// Time stamps as text: RFC 3339 in UTC with whole seconds,
// YYYY-MM-DDTHH:MM:SSZ, so that byte order is time order; and local times
// for people.

#include <chrono>
#include <string>

namespace zib {

std::string utc_time_text(std::chrono::system_clock::time_point time);
// The current time in that form.
std::string utc_now_text();

// A time for people, in local time to the second: "HH:MM:SS" when it falls
// on the local day of `now`, else "YYYY-MM-DD HH:MM:SS".
std::string local_time_text(std::chrono::system_clock::time_point time,
                            std::chrono::system_clock::time_point now);

}  // namespace zib
