#pragma once
// A home with perches up, for the end-to-end delivery tests and the fault
// harness: perches brought up with `zib perch <id> --detach --json` and
// owned by the test (each one still running is killed when the owner goes,
// also on a failure path), the inbox read as a script reads it, and the
// process probes these need. Header only; POSIX.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "support/posix_fixtures.h"

namespace zib::test {

// While the object lives, this process adopts the orphans of its children
// (Linux): a perch that `zib perch --detach` started becomes its child once
// the starter exits, so it is reaped the moment it ends instead of waiting
// for the system's first process to (which may take seconds, while the
// zombie still holds its pid).
class AdoptedPerches {
  public:
    AdoptedPerches() : ok_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~AdoptedPerches() {
        if (ok_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    AdoptedPerches(const AdoptedPerches&) = delete;
    AdoptedPerches& operator=(const AdoptedPerches&) = delete;

  private:
    bool ok_;
};

// The JSON text parsed; a discarded value (not an object) when it is not JSON.
inline nlohmann::json json_of_text(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// True once the process has ended: it is gone, or it is a zombie that its
// parent has not reaped yet (a detached perch's parent is the system's first
// process, which may take its time).
inline bool has_ended(std::uint32_t pid) {
    if (!is_pid_alive(pid)) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The state letter follows the command name, which ends at the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// Waits (bounded) until the process has ended.
inline bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_ended(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return has_ended(pid);
}

// Reaps the process when it is an ended child of this one; true when it
// is no child of this one (any more), or was reaped now.
inline bool reap_if_child(std::uint32_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    return r == static_cast<pid_t>(pid) || (r < 0 && errno == ECHILD);
}

// True while the pid names a running `zib perch` (not a process that got
// the number after the perch ended).
inline bool is_perch_process(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', start);
        args.push_back(cmdline.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // argv[0] is the path the program was found at ("/proc/self/exe" when
    // that could not be read).
    if (args.size() < 2 || !(args[0].ends_with("zib") || args[0] == "/proc/self/exe")) return false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "perch") return true;
    }
    return false;
}

// A perch that came up: what `zib perch --json` printed.
struct PerchUp {
    std::string id;
    std::uint32_t pid = 0;
    std::string address;
};

// The perches a test brought up. Safe to use from several threads.
class PerchProcesses {
  public:
    PerchProcesses() = default;
    PerchProcesses(const PerchProcesses&) = delete;
    PerchProcesses& operator=(const PerchProcesses&) = delete;
    // Every perch still running is killed (a stopped one too) and waited
    // for; one that this process adopted (see the fault harness) is reaped.
    ~PerchProcesses() {
        for (const std::uint32_t pid : pids_) {
            if (is_perch_process(pid)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                (void)ends_within(pid, std::chrono::seconds(10));
            }
            (void)reap_if_child(pid);
        }
    }

    // `zib perch <id> --detach --json`; what it printed, or nothing with
    // the reason in `why`.
    std::optional<PerchUp> up(const std::string& id, std::string* why = nullptr) {
        const ChildRun run = run_zib({"perch", id, "--detach", "--json"}, std::chrono::seconds(60));
        const nlohmann::json line = json_of_text(run.out);
        if (run.status != 0 || !line.is_object() || !line.contains("pid") ||
            !line["pid"].is_number_unsigned()) {
            if (why) *why = "exit " + std::to_string(run.status) + ": " + run.out + run.err;
            return std::nullopt;
        }
        PerchUp started{id, line["pid"].get<std::uint32_t>(), line.value("address", "")};
        const std::lock_guard<std::mutex> lock(mutex_);
        pids_.push_back(started.pid);
        return started;
    }

  private:
    std::mutex mutex_;
    std::vector<std::uint32_t> pids_;
};

// One message as `zib inbox --json` hands it out.
struct TakenMessage {
    std::string from;
    std::string text;
    friend bool operator==(const TakenMessage&, const TakenMessage&) = default;
};

inline void PrintTo(const TakenMessage& m, std::ostream* os) {
    *os << "{from " << ::testing::PrintToString(m.from) << ", text "
        << ::testing::PrintToString(m.text.size() > 200 ? m.text.substr(0, 200) + "..." : m.text)
        << "}";
}

// One run of `zib inbox <id> --json` (with `--wait S` when given): the
// messages it handed out, or nothing with the reason in `why` when it
// failed or printed no outcome.
inline std::optional<std::vector<TakenMessage>> inbox_once(const std::string& id,
                                                           std::optional<int> wait_seconds,
                                                           std::string* why = nullptr) {
    std::vector<std::string> args{"inbox", id, "--json"};
    if (wait_seconds) args.insert(args.end(), {"--wait", std::to_string(*wait_seconds)});
    const ChildRun run = run_zib(args, std::chrono::seconds(60));
    const nlohmann::json outcome = json_of_text(run.out);
    if (run.status != 0 || !outcome.is_object() || !outcome.contains("messages") ||
        !outcome["messages"].is_array()) {
        if (why) *why = "exit " + std::to_string(run.status) + ": " + run.out + run.err;
        return std::nullopt;
    }
    std::vector<TakenMessage> taken;
    for (const auto& m : outcome["messages"]) {
        taken.push_back({m.value("from", ""), m.value("text", "")});
    }
    return taken;
}

// Takes the perch's messages until an inbox run hands out none (at most
// `rounds` runs); everything handed out, in order.
inline std::vector<TakenMessage> drain_inbox(const std::string& id, int rounds = 20) {
    std::vector<TakenMessage> all;
    for (int i = 0; i < rounds; ++i) {
        std::string why;
        const auto taken = inbox_once(id, std::nullopt, &why);
        if (!taken) {
            ADD_FAILURE() << "zib inbox " << id << ": " << why;
            break;
        }
        if (taken->empty()) break;
        all.insert(all.end(), taken->begin(), taken->end());
    }
    return all;
}

}  // namespace zib::test
