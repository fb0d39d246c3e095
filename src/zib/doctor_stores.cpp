// The message stores: the registry of listening agents and the per-perch
// spools.

#include <string>

#include "common/fs_util.h"
#include "common/spool.h"
#include "common/types.h"
#include "common/zibery.h"
#include "zib/doctor.h"

namespace zib {

std::int64_t rounded_kilobytes(std::int64_t bytes) {
    // Exact integer rounding of bytes / 1024: no floating-point rounding mode
    // is involved, and halves go to the even neighbour.
    const bool negative = bytes < 0;
    // Negating after the conversion to unsigned also works for the smallest 64-bit value, whose
    // positive counterpart does not fit the signed type.
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(bytes)
                                             : static_cast<std::uint64_t>(bytes);
    std::uint64_t quotient = magnitude / 1024;
    const std::uint64_t remainder = magnitude % 1024;
    // 1536 bytes are 1 remainder 512, and the odd 1 goes up to 2; 2560 are 2 remainder 512, and
    // the even 2 stays. Working on the magnitude makes -1536 give -2 in the same way.
    if (remainder > 512 || (remainder == 512 && quotient % 2 == 1)) ++quotient;
    const auto kb = static_cast<std::int64_t>(quotient);
    return negative ? -kb : kb;
}

std::vector<CheckRow> check_spool_capacity() {
    static constexpr const char* kSummaryName = "spool capacity";
    static constexpr const char* kWithinLimits = "all spools within limits";
    static constexpr const char* kRowPrefix = "spool:";
    static constexpr const char* kMessages = " messages, ";
    static constexpr const char* kKilobytes = "KB -- consider draining";

    zibery_dir();
    std::vector<CheckRow> rows;
    for (const PerchEntry& entry : scan_perches()) {
        const auto stats = spool_stats(entry.id);
        // A spool whose totals cannot be had is passed over and adds no row.
        if (!stats) continue;
        const SpoolStats& s = stats.value();
        // Both limits are inclusive: a spool exactly at them gets no warning, and exceeding either
        // one is enough for a row.
        if (s.total_messages <= SPOOL_WARN_MESSAGES && s.total_body_length <= SPOOL_WARN_BYTES) {
            continue;
        }
        rows.push_back({kRowPrefix + entry.id,
                        std::to_string(s.total_messages) + kMessages +
                            std::to_string(rounded_kilobytes(s.total_body_length)) + kKilobytes,
                        CheckLevel::Warn});
    }
    // The summary row appears only when no spool was warned about, so the caller gets at least one
    // row even with no perches at all.
    if (rows.empty()) rows.push_back({kSummaryName, kWithinLimits, CheckLevel::Pass});
    return rows;
}

}  // namespace zib
