// The message stores: the registry of listening agents and the per-perch
// spools.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs_util.h"
#include "base/net.h"
#include "base/sqlite.h"
#include "commands/doctor_internal.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/registry.h"
#include "home/spool.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

struct RegistryEntry {
    std::string id;
    std::string address;
    std::uint32_t pid = 0;
};

constexpr const char* kRegistryName = "registry";
constexpr const char* kRegistryCannotOpen = "cannot open registry: ";
constexpr const char* kRegistryNotUsable = "registry is not usable: ";
constexpr const char* kRegistryNoTable = "empty registry (no agents table)";
constexpr const char* kRegistryQuery = "SELECT id, address, pid FROM agents";

// True when the schema names an agents table (or view).
Result<bool, Error> has_agents_table(SqliteDb& db) {
    auto stmt = db.prepare(
        "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = 'agents' COLLATE "
        "NOCASE");
    if (stmt.is_err()) return std::move(stmt).error();
    auto row = stmt.value().step();
    if (row.is_err()) return std::move(row).error();
    return row.value();
}

// The registry's rows that can be read as (text, text, pid); the others are
// left out. When the rows cannot be read at all, the row that says why: a
// database without an agents table is an empty registry; a file that is no
// database, an agents table without the expected columns or a failing read
// leave a registry that cannot be used.
Result<std::vector<RegistryEntry>, CheckRow> read_registry_entries(SqliteDb& db) {
    auto stmt = db.prepare(kRegistryQuery);
    if (stmt.is_err()) {
        // The query fails alike for a missing table, a table of other
        // columns and a file that is no database; the schema tells them apart.
        const auto has_table = has_agents_table(db);
        if (has_table.is_err()) {
            return CheckRow{kRegistryName, kRegistryCannotOpen + has_table.error().message,
                            CheckLevel::Fail};
        }
        if (!has_table.value()) return CheckRow{kRegistryName, kRegistryNoTable, CheckLevel::Pass};
        // A sender may have created the table between the query and the
        // look at the schema: the query is tried once more before the
        // registry is called unusable.
        stmt = db.prepare(kRegistryQuery);
        if (stmt.is_err()) {
            return CheckRow{kRegistryName, kRegistryNotUsable + stmt.error().message,
                            CheckLevel::Fail};
        }
    }
    std::vector<RegistryEntry> entries;
    for (;;) {
        auto row = stmt.value().step();
        if (row.is_err()) {
            return CheckRow{kRegistryName, kRegistryNotUsable + row.error().message,
                            CheckLevel::Fail};
        }
        if (!row.value()) break;
        auto id = column_utf8_text(stmt.value(), 0);
        auto address = column_utf8_text(stmt.value(), 1);
        const auto pid = column_u32(stmt.value(), 2);
        if (id && address && pid) entries.push_back({std::move(*id), std::move(*address), *pid});
    }
    return entries;
}

// True when a TCP connection to the address is established within the probe
// time-out; it is closed again at once without sending anything. An address
// that is not a numeric socket address is probed at 127.0.0.1:0, where
// nothing ever accepts.
bool accepts_connection(const std::string& address_text) {
    const SocketAddress fallback{false, "127.0.0.1", 0};
    const SocketAddress address = parse_socket_address(address_text).value_or(fallback);
    return TcpStream::connect(address, std::chrono::milliseconds(REGISTRY_PROBE_TIMEOUT_MS))
        .is_ok();
}

}  // namespace

std::int64_t rounded_kilobytes(std::int64_t bytes) {
    // Exact integer rounding of bytes / 1024: no floating-point rounding mode
    // is involved, and halves go to the even neighbour.
    const bool negative = bytes < 0;
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(bytes)
                                             : static_cast<std::uint64_t>(bytes);
    std::uint64_t quotient = magnitude / 1024;
    const std::uint64_t remainder = magnitude % 1024;
    if (remainder > 512 || (remainder == 512 && quotient % 2 == 1)) ++quotient;
    const auto kb = static_cast<std::int64_t>(quotient);
    return negative ? -kb : kb;
}

namespace {

CheckRow registry_row(const Context& context, bool fix) {
    static constexpr const char* kNoDatabase = "no registry database (normal if never used TCP)";
    static constexpr const char* kNoEntries = "no entries";
    static constexpr const char* kAlive = " alive, ";
    static constexpr const char* kStale = " stale";
    static constexpr const char* kCleaned = " -- cleaned";
    static constexpr const char* kNotCleaned = " -- could not clean: ";
    static constexpr const char* kAllHealthy = " entries, all healthy";

    const fs::path zibery = zibery_dir(context.home);
    const fs::path file = zibery / names::registry;
    if (!path_exists(file)) return {kRegistryName, kNoDatabase, CheckLevel::Pass};

    // A direct connection: no settings, no schema, unlike the registry's own
    // open, so that a look does not change the file. The open refuses a
    // registry (or a file the engine keeps beside it) that is a link, a
    // directory, a FIFO or anything else but a regular file, before the
    // engine touches it.
    auto db = SqliteDb::open_existing(file);
    if (db.is_err()) {
        return {kRegistryName, kRegistryCannotOpen + db.error().message, CheckLevel::Fail};
    }
    // A writer holding the registry for a moment is waited for, as the
    // registry's own operations wait.
    (void)db.value().wait_when_busy(kStoreBusyTimeoutMs);

    auto read = read_registry_entries(db.value());
    if (read.is_err()) return std::move(read).error();
    const std::vector<RegistryEntry>& entries = read.value();
    if (entries.empty()) return {kRegistryName, kNoEntries, CheckLevel::Pass};

    std::uint32_t healthy = 0;
    std::uint32_t stale = 0;
    // A row whose pid went to another process once its perch ended is as
    // dead as one whose pid is gone: the perch's record tells them apart.
    const std::vector<RecordedStart> starts = recorded_starts(zibery);
    for (const RegistryEntry& entry : entries) {
        // Both probes always run, in this order.
        const bool alive = is_registered_process_alive(entry.id, entry.pid, starts);
        const bool reachable = accepts_connection(entry.address);
        if (alive && reachable) {
            ++healthy;
        } else {
            ++stale;
        }
    }
    if (stale == 0) {
        return {kRegistryName, std::to_string(healthy) + kAllHealthy, CheckLevel::Pass};
    }
    std::string detail = std::to_string(healthy) + kAlive + std::to_string(stale) + kStale;
    if (fix) {
        // Removes only rows whose process is dead (by the same rule): a
        // live listener whose address did not answer keeps its row.
        const auto pruned = registry_prune_dead(zibery);
        detail += pruned.is_ok() ? std::string(kCleaned) : kNotCleaned + pruned.error().message;
    }
    return {kRegistryName, std::move(detail), CheckLevel::Warn};
}

}  // namespace

std::vector<CheckRow> check_registry(const Context& context, bool fix) {
    return {registry_row(context, fix)};
}

std::vector<CheckRow> check_spool_capacity(const Context& context, bool /*fix*/) {
    static constexpr const char* kSummaryName = "spool capacity";
    static constexpr const char* kWithinLimits = "all spools within limits";
    static constexpr const char* kRowPrefix = "spool:";
    static constexpr const char* kMessages = " messages, ";
    static constexpr const char* kKilobytes = "KB -- consider draining";
    static constexpr const char* kUnusable = "cannot read spool: ";

    const fs::path zibery = zibery_dir(context.home);
    std::vector<CheckRow> rows;
    for (const PerchEntry& entry : scan_perches(context.home)) {
        // A spool that is a link, a FIFO or no database at all is refused
        // by the open, unread; the perch's record says it should have one.
        const auto stats = spool_stats(resolve_perch(zibery, entry.id));
        if (stats.is_err()) {
            rows.push_back(
                {kRowPrefix + entry.id, kUnusable + stats.error().message, CheckLevel::Fail});
            continue;
        }
        const SpoolStats& s = stats.value();
        if (s.total_messages <= SPOOL_WARN_MESSAGES && s.total_body_length <= SPOOL_WARN_BYTES) {
            continue;
        }
        rows.push_back({kRowPrefix + entry.id,
                        std::to_string(s.total_messages) + kMessages +
                            std::to_string(rounded_kilobytes(s.total_body_length)) + kKilobytes,
                        CheckLevel::Warn});
    }
    if (rows.empty()) rows.push_back({kSummaryName, kWithinLimits, CheckLevel::Pass});
    return rows;
}

}  // namespace zib
