#pragma once
// Helpers for the stress and fault tests: running the zib command line as a
// real child process, checking a database file's integrity, and a seed for
// the random moments that a failing run prints so that it can be replayed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/sqlite_raw.h"

extern char** environ;

namespace zib::test {

// One finished run of the zib binary.
struct ZibExit {
    int status = -1;  // the exit status; -1 when it did not exit normally
    bool spawned = false;
};

// Runs the zib binary with the arguments, in the current environment (so
// with the current QRV_HOME), its standard output appended to out_file and
// its standard error to err_file, and waits for it.
inline ZibExit run_zib_to(const std::vector<std::string>& args,
                          const std::filesystem::path& out_file,
                          const std::filesystem::path& err_file) {
    const std::string program = std::string(ZIB_BIN_DIR) + "/zib";
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ZibExit result;
    if (rc != 0) return result;
    result.spawned = true;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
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
