/*
 * Formats clock times through utc_time_text, which every other function here ends in; stored
 * numbers are first clamped to 0 through kLatestShownMs, so no conversion on the way can overflow.
 */
#include "base/time_text.h"

#include <algorithm>
#include <ctime>

namespace zib {
namespace {

// Times past this are shown as this: the clock's type and the system's
// calendar reach no further everywhere.
constexpr std::int64_t kLatestShownMs = 9'000'000'000'000;

}  // namespace

std::string utc_time_text(std::chrono::system_clock::time_point time) {
    // floor rounds a time before 1970 down where a plain cast would round towards zero: half a
    // second before 1970 gives -1, not 0.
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

std::string utc_time_text_of_ms(std::int64_t ms) {
    return utc_time_text(std::chrono::system_clock::time_point(
        std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kLatestShownMs))));
}

std::string utc_time_text_of_seconds(std::int64_t seconds) {
    constexpr std::int64_t latest = kLatestShownMs / 1000;
    // The clamp comes before the multiplication, which a huge count of seconds would overflow.
    return utc_time_text_of_ms(std::clamp<std::int64_t>(seconds, 0, latest) * 1000);
}

std::string utc_now_text() {
    return utc_time_text(std::chrono::system_clock::now());
}

}  // namespace zib
