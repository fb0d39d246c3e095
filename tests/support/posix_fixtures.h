#pragma once
// POSIX fixtures for command tests: real child processes, a scripted git,
// a loopback listener that records what it receives, and registry rows.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_posix.h"
#include "support/test_support.h"

namespace zib::test {

// What a sleeping child does before it sleeps.
struct SleeperSetup {
    // Takes a lock on this file, as a perch holds its own (a traditional
    // write lock on the whole file, which is made when missing; its
    // directory must exist). The child is not started without it.
    std::optional<std::filesystem::path> lock = std::nullopt;
    // Ignores SIGTERM: only SIGKILL ends it.
    bool ignore_end_request = false;
};

// A child process that sleeps until it is killed; killed and reaped when the
// object goes. The constructor returns once the child is set up as asked.
class SleepingChild {
  public:
    SleepingChild();
    explicit SleepingChild(const SleeperSetup& setup);
    ~SleepingChild();
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Waits up to the time-out for the child to end; true when it was ended
    // by a signal (as terminate_pid does).
    bool wait_killed(int timeout_ms);

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Waits for the child of this process to end, leaving it to be reaped: the
// signal that ended it; nothing when it exited or is no child of this one.
std::optional<int> ending_signal(std::uint32_t child);

// The pid of a child that has exited and been reaped: a process id that is
// not alive (and not reused so soon).
std::uint32_t reaped_pid();

// How a test starts a program as a child process: standard input from
// /dev/null and SIGPIPE at its default action, as a shell would start it.
struct ChildSpec {
    std::vector<std::string> argv;                // argv[0] is the program's path
    std::optional<std::vector<std::string>> env;  // "NAME=value"s; nothing: this process's own
    int out_fd = -1;  // where standard output goes; -1: captured into ChildRun::out
    int err_fd = -1;  // the same for standard error
    std::chrono::milliseconds timeout = std::chrono::minutes(1);
    bool own_group = false;  // in a process group of its own, killed whole at the time-out
    std::optional<std::uint64_t> address_space_cap;  // in bytes
};

// How a child ended, and what it printed when captured.
struct ChildRun {
    bool spawned = false;
    bool finished = false;      // false: killed at the time-out (or never started)
    int status = -1;            // the exit status; -1 when it did not exit normally
    std::optional<int> signal;  // the signal that ended it
    std::string out;
    std::string err;
};

// Runs the child to its end; a child still running at the time-out is
// killed (with its group when it has one of its own).
ChildRun run_child(const ChildSpec& spec);

// Runs the zib program of this build with the arguments in the current
// environment, its output captured; killed at the time-out.
ChildRun run_zib(const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::minutes(1));

// The script line that appends the arguments of each call to $D/log.
inline constexpr const char* kLogCall = "printf '%s\\n' \"$*\" >> \"$D/log\"\n";

// A stand-in git first on PATH for the object's lifetime: an executable
// "#!/bin/sh" script in a directory of its own. Every script written there
// starts with D set to a second directory, data(), where it may log its
// calls (kLogCall) and read the replies a test leaves.
class ScriptedGit {
  public:
    explicit ScriptedGit(const std::string& body);
    // Writes (or rewrites) the script `name` beside git: "git" itself, or
    // another program such as "hostname".
    void script(const std::string& name, const std::string& body) const;
    // The directory that holds the scripts.
    const std::filesystem::path& dir() const { return bin_.path(); }
    const std::filesystem::path& data() const { return data_.path(); }
    // Leaves a file in data() for the script to read.
    void reply(const std::string& name, const std::string& content) const;
    // The lines of data()/log.
    std::vector<std::string> calls() const;

  private:
    TempDir bin_;
    TempDir data_;
    ScopedEnv path_;
};

// For tests that run the real git: its configuration and identity kept away
// from the user's own for the object's lifetime.
struct RealGitEnv {
    ScopedEnv global_config{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv no_system_config{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author{"GIT_AUTHOR_NAME", "Test"};
    ScopedEnv author_email{"GIT_AUTHOR_EMAIL", "test@example.invalid"};
    ScopedEnv committer{"GIT_COMMITTER_NAME", "Test"};
    ScopedEnv committer_email{"GIT_COMMITTER_EMAIL", "test@example.invalid"};
};

// True when a git can be started from PATH.
bool git_installed();

// The start of a shell command line running git in the directory:
// "git -C '<dir>' ".
std::string git_in(const std::filesystem::path& dir);

// A TCP listener on 127.0.0.1 that accepts one connection and records every
// byte until the peer closes.
class LoopbackListener {
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    std::string address() const;  // "127.0.0.1:port"
    // The bytes of the first connection; nothing when none came within the
    // time-out.
    std::optional<std::string> received(int timeout_ms);

  private:
    std::unique_ptr<LoopbackSocket> socket_;
    std::future<std::optional<std::string>> bytes_;
};

// A loopback port on which nothing listens (connections are refused).
std::string refused_address();

// Inserts a row into the registry of the zibery (created when missing).
void insert_registry_row(const std::filesystem::path& zibery, const std::string& id,
                         const std::string& address, std::int64_t pid);

// The (from_id, body) pairs of a spool database, in row order; nothing when
// the file does not exist.
std::optional<std::vector<std::pair<std::string, std::string>>> spool_rows(
    const std::filesystem::path& spool_db);

// Row count of the registry for an id.
int registry_rows(const std::filesystem::path& zibery, const std::string& id);

}  // namespace zib::test
