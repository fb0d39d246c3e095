#pragma once
// Helpers for the stress and fault tests: running the zib command line as a
// real child process, checking a database file's integrity, and a seed for
// the random moments that a failing run prints so that it can be replayed.

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"

namespace zib::test {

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
