#pragma once
// The toolkit's only way of running git (and the hostname program): a child
// process without a shell, its output captured, under a watchdog that ends
// it when the deadline passes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zib {

struct GitError {
    enum class Kind { SpawnFailed, TimedOut, NonzeroExit, Io };
    Kind kind = Kind::SpawnFailed;
    // NonzeroExit: standard error, lossily decoded, untrimmed. Io: the system's
    // message for the error.
    std::string payload;

    // "git: spawn failed (binary missing?)", "git: timed out",
    // "git: nonzero exit: " + trimmed payload, "git: io error: " + payload.
    std::string text() const;
    friend bool operator==(const GitError&, const GitError&) = default;
};

inline constexpr std::chrono::milliseconds GIT_DEFAULT_TIMEOUT{500};

// Runs "git" with the arguments. On success: standard output, lossily decoded
// and trimmed.
Result<std::string, GitError> run_git(const std::vector<std::string>& args,
                                      const std::optional<std::string>& input,
                                      std::chrono::milliseconds timeout);

// Runs "git -C dir args...": the trimmed output when git exits 0 and prints
// valid UTF-8; nothing otherwise.
std::optional<std::string> git_output_in(const std::filesystem::path& dir,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout);
std::optional<std::string> git_output_in_default(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& args);

// The machine name the caller found in the environment (COMPUTERNAME) when
// given and not empty, else the hostname program's output, else "unknown".
std::string local_hostname(const std::optional<std::string>& computer_name);

}  // namespace zib
