#pragma once
// Helpers for the stress and fault tests: running the zib command line as a
// real child process, a process's memory, checking a database file's
// integrity, and a seed for the random moments that a failing run prints so
// that it can be replayed.

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"

namespace zib::test {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// quarantine and shadow memory make a process's resident memory several
// times what it allocates (the programs of one build are all built so).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Runs the zib binary with the arguments, in the current environment (so
// with the current QRV_HOME), its standard output appended to out_file and
// its standard error to err_file, and waits for it (a minute at most).
inline ChildRun run_zib_to(const std::vector<std::string>& args,
                           const std::filesystem::path& out_file,
                           const std::filesystem::path& err_file) {
    const Fd out(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    const Fd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out.valid() || !err.valid()) return {};
    ChildSpec spec;
    spec.argv = {std::string(ZIB_BIN_DIR) + "/zib"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.out_fd = out.get();
    spec.err_fd = err.get();
    return run_child(spec);
}

// The numbers (in KiB) of the named fields of /proc/<pid>/status, such as
// "VmRSS:" or "VmHWM:"; a field the system does not report is missing.
inline std::map<std::string, long> proc_status_kib(std::uint32_t pid,
                                                   const std::vector<std::string>& fields) {
    std::map<std::string, long> kib;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        for (const std::string& field : fields) {
            if (line.rfind(field, 0) == 0) kib[field] = std::stol(line.substr(field.size()));
        }
    }
    return kib;
}

// "ok" when the database file passes SQLite's own integrity check.
inline std::string integrity_check(const std::filesystem::path& db_file) {
    const auto rows = sql_rows(db_file, "PRAGMA integrity_check");
    std::string all;
    for (const auto& row : rows) {
        for (const auto& value : row) all += (all.empty() ? "" : "; ") + value;
    }
    return all;
}

// The seed of a randomised test: ZIB_STRESS_SEED when set, else a fresh one.
// Tests print it in their failure messages.
inline std::uint32_t stress_seed() {
    if (const char* given = std::getenv("ZIB_STRESS_SEED")) {
        return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    return std::random_device{}();
}

}  // namespace zib::test
