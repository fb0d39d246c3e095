/*
 * Formats time points as fixed-layout text, in UTC for stamps and in local time for people. Both
 * routes floor to whole seconds, split the result into calendar fields and print those with
 * strftime.
 */
#include "base/time_text.h"

#include <cstddef>
#include <ctime>

namespace zib {

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    // Flooring first keeps times before 1970 in the second they belong to: half a second before
    // the epoch becomes -1, so it prints as 23:59:59.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

namespace {

std::tm local_parts(std::chrono::system_clock::time_point time) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    return parts;
}

}  // namespace

std::string local_time_text(std::chrono::system_clock::time_point time,
                            std::chrono::system_clock::time_point now) {
    const std::tm parts = local_parts(time);
    const std::tm today = local_parts(now);
    // The day of the year repeats each year, so the year must match as well.
    const bool same_day = parts.tm_year == today.tm_year && parts.tm_yday == today.tm_yday;
    char text[32];
    const std::size_t n =
        std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, n);
}

std::string utc_now_text() {
    return utc_time_text(std::chrono::system_clock::now());
}

}  // namespace zib
