#pragma once
// POSIX fixtures for command tests: real child processes, a loopback
// listener that records what it receives, perch directories and registry
// rows.

#include <sys/types.h>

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

namespace zib::test {

// A child process that sleeps until it is killed; killed and reaped when the
// object goes.
class SleepingChild {
  public:
    SleepingChild();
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

// The pid of a child that has exited and been reaped: a process id that is
// not alive (and not reused so soon).
std::uint32_t reaped_pid();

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

// Writes a valid info.json into dir (created when missing).
void write_perch_record(const std::filesystem::path& dir, const std::string& state,
                        const std::string& pid_json,
                        std::optional<std::uint32_t> parent_pid = std::nullopt);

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
