// Whole zib processes beside programs that do only the work each command
// cannot do without, started the same way (posix_spawn, then waitpid, with
// output to /dev/null), paired as in paired.h:
//
// - "zib --version" against the empty C++ program linked as C++ programs
//   are by default (libstdc++ and the system SQLite library shared), and
//   against the same program linked as zib is (bench/CMakeLists.txt);
// - "zib list --json" over 10 perches against a C program that reads the
//   zibery, each record and each spool's pending count;
// - "zib send" to a perch that is not live (the message is queued) against
//   a C program that appends the message to the spool and creates the
//   marker.
//
// What is left over the baselines is what a zib process costs before and
// around its work: loading, static initialisers, the option parser, output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "home/spool.h"
#include "paired.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A program and its arguments, started in an environment of its own.
class Command {
  public:
    Command(std::vector<std::string> args, const std::vector<std::string>& env)
        : args_(std::move(args)), env_(env) {
        for (std::string& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (std::string& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    ~Command() { ::posix_spawn_file_actions_destroy(&actions_); }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Runs the program to its end; false unless it exited with status 0.
    bool run() const {
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv_[0], &actions_, nullptr, argv_.data(), envp_.data()) != 0) {
            return false;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    posix_spawn_file_actions_t actions_;
};

std::string program(const char* name) {
    return std::string(ZIB_BIN_DIR) + "/" + name;
}

// The zib measured: the one built beside this benchmark, or another build
// named by ZIB_BENCH_PROGRAM (to compare two builds against the same
// baselines).
std::string zib_program() {
    const char* other = std::getenv("ZIB_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? std::string(other) : program("zib");
}

// This process's environment with QRV_HOME set to the home given and
// without ZIB and NO_COLOR, which change what zib does.
std::vector<std::string> environment_for(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("QRV_HOME=") || entry.starts_with("ZIB=") ||
            entry.starts_with("NO_COLOR=")) {
            continue;
        }
        env.emplace_back(entry);
    }
    env.push_back("QRV_HOME=" + home.string());
    return env;
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Both sides of a pair are checked once before anything is timed: a side
// that fails would be measured doing something else.
bool check(benchmark::State& state, const Command& behaviour, const Command& baseline) {
    if (!behaviour.run()) {
        state.SkipWithError("zib failed");
        return false;
    }
    if (!baseline.run()) {
        state.SkipWithError("the baseline failed");
        return false;
    }
    return true;
}

void measure(benchmark::State& state, const Command& behaviour, const Command& baseline) {
    if (!check(state, behaviour, baseline)) return;
    bool failed = false;
    zib::bench::run_paired(
        state, [&] { failed |= !behaviour.run(); }, [&] { failed |= !baseline.run(); });
    if (failed) state.SkipWithError("a run failed");
}

// zib --version, against the empty C++ program linked as C++ programs are
// by default (state.range(0) == 0) or linked as zib is (1).
void BM_Version(benchmark::State& state) {
    const zib::test::TempDir home;
    const std::vector<std::string> env = environment_for(home.path());
    const Command zib({zib_program(), "--version"}, env);
    const Command empty({program(state.range(0) == 0 ? "startup_empty_cxx_default_link"
                                                     : "startup_empty_cxx_zib_link")},
                        env);
    measure(state, zib, empty);
}
BENCHMARK(BM_Version)
    ->ArgName("zib_link")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// zib list --json over a home of 10 perches, each with a record and a spool
// holding one message.
void BM_ListJson(benchmark::State& state) {
    const zib::test::TempDir home;
    {
        const std::string pid = std::to_string(::getpid());
        for (int i = 0; i < 10; ++i) {
            const std::string id = "perch-" + std::to_string(i);
            const fs::path dir = home.path() / "zibery" / id;
            fs::create_directories(dir);
            write(dir / "info.json", R"({"zib_id":")" + id +
                                         R"(","started":"2026-01-01T00:00:00Z","mode":"m","pid":)" +
                                         pid + R"(,"session_id":"s","state":"listener"})");
            if (zib::spool_enqueue(zib::Home{home.path()}, id, "bench", "hello").is_err()) {
                state.SkipWithError("cannot make the spools");
                return;
            }
        }
    }
    ::sync();
    const std::vector<std::string> env = environment_for(home.path());
    const Command zib({zib_program(), "list", "--json"}, env);
    const Command baseline({program("startup_list_baseline")}, env);
    measure(state, zib, baseline);
}
BENCHMARK(BM_ListJson)->UseManualTime()->Unit(benchmark::kMillisecond);

// zib send to a perch that is not live: the message is queued in its
// spool. Both sides append to the same spool, which zib makes in the check
// before the timed runs.
void BM_SendQueued(benchmark::State& state) {
    const zib::test::TempDir home;
    fs::create_directories(home.path() / "zibery" / "alpha");
    ::sync();
    const std::vector<std::string> env = environment_for(home.path());
    const Command zib({zib_program(), "send", "alpha", "the build is green again"}, env);
    const Command baseline({program("startup_send_baseline"), "alpha", "the build is green again"},
                           env);
    measure(state, zib, baseline);
}
BENCHMARK(BM_SendQueued)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
