// The doctor over a generated home of 1,000 perches (half of them online)
// and a seed repository with 10 agent worktrees made with the real git.
// Beside the whole run, the git-bound part (the worktree scan and the sync
// check) and the file-only checks are measured on their own, so that the
// cost of starting git processes and the cost of file work show apart.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "cli/context.h"
#include "commands/doctor.h"
#include "home/tracked.h"
#include "paired.h"
#include "raw_store.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using zib::test::ScopedEnv;
using zib::test::TempDir;

constexpr int kPerches = 1000;
constexpr int kAgentWorktrees = 10;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string quoted(const fs::path& p) {
    return "\"" + p.string() + "\"";
}

// The generated home, made once and kept for the whole run.
struct BenchHome {
    zib::test::TempHome temp;
    TempDir scratch;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    bool seeded = false;

    bool sh(const std::string& command) const {
        const std::string line = command + " >" + quoted(scratch.path() / "out") + " 2>" +
                                 quoted(scratch.path() / "err");
        return std::system(line.c_str()) == 0;
    }
    std::string first_line_of_output() const {
        std::ifstream in(scratch.path() / "out");
        std::string line;
        std::getline(in, line);
        return line;
    }

    BenchHome() {
        zib::test::make_home_layout(temp.root());
        const fs::path z = temp.root() / "zibery";
        const std::string pid = std::to_string(zib::test::own_pid());
        for (int i = 0; i < kPerches; ++i) {
            const std::string id = "perch-" + std::to_string(i);
            zib::test::write_perch_record(z / id, "listener", pid);
            if (i % 2 == 0) write(z / id / "ready", "");
        }
        seeded = make_seed();
        // The first run creates every perch's spool database; the
        // benchmarks measure the runs after it.
        (void)zib::doctor_result(temp.context(), false);
#ifndef _WIN32
        // The generation's dirty pages are written out now, not during
        // whichever measurement comes next.
        ::sync();
#endif
    }

    // A bare seed with one agent worktree per agent, each with a tracked
    // record; git's identity and configuration kept away from the user's.
    bool make_seed() {
        write(scratch.path() / "gitconfig", "");
        for (const auto& [name, value] :
             {std::pair{"GIT_CONFIG_GLOBAL", (scratch.path() / "gitconfig").string()},
              std::pair{"GIT_CONFIG_NOSYSTEM", std::string("1")},
              std::pair{"GIT_AUTHOR_NAME", std::string("Bench")},
              std::pair{"GIT_AUTHOR_EMAIL", std::string("bench@example.invalid")},
              std::pair{"GIT_COMMITTER_NAME", std::string("Bench")},
              std::pair{"GIT_COMMITTER_EMAIL", std::string("bench@example.invalid")}}) {
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        }
        if (!sh("git --version")) return false;
        const fs::path tracked = temp.root() / "psyches" / "tracked";
        const fs::path seed = tracked / "seed";
        const std::string git_seed = "git -C " + quoted(seed) + " ";
        // The empty tree is known to every repository without being written.
        if (!sh("git init -q --bare " + quoted(seed)) ||
            !sh(git_seed + "commit-tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904 -m init"))
            return false;
        const std::string commit = first_line_of_output();
        for (int i = 0; i < kAgentWorktrees; ++i) {
            const std::string id = "agent-" + std::to_string(i);
            const fs::path wt = tracked / "agents" / id;
            if (!sh(git_seed + "worktree add -q -b a-" + id + " " + quoted(wt) + " " + commit))
                return false;
            write(wt / "info.json",
                  R"({"agent_id":")" + id + R"(","last_started":"T","last_machine_name":"M"})");
            if (!sh("git -C " + quoted(wt) + " add info.json") ||
                !sh("git -C " + quoted(wt) + " commit -q -m record"))
                return false;
        }
        return true;
    }
};

BenchHome& home() {
    static BenchHome h;
    // Other benchmarks of the run may have pointed QRV_HOME elsewhere.
    zib::test::set_env("QRV_HOME", h.temp.root().string());
    return h;
}

// The git-bound steps: 3 + 2 per worktree git calls for the scan, and the
// sync check's configuration query (the state is unset).
void BM_GitScanAndSync(benchmark::State& state) {
    if (!home().seeded) {
        state.SkipWithError("git is not available");
        return;
    }
    const zib::Context context = home().temp.context();
    for (auto _ : state) {
        auto scan = zib::scan_tracked_worktrees(context.home);
        auto rows = zib::check_sync(context, false);
        benchmark::DoNotOptimize(scan);
        benchmark::DoNotOptimize(rows);
    }
}

// The tracked check as the doctor runs it: the scan plus the agent records.
void BM_CheckTracked(benchmark::State& state) {
    if (!home().seeded) {
        state.SkipWithError("git is not available");
        return;
    }
    const zib::Context context = home().temp.context();
    for (auto _ : state) {
        auto rows = zib::check_tracked(context, false);
        benchmark::DoNotOptimize(rows);
    }
}

// Every check that starts no process: the file, database and socket work.
void BM_FileOnlyChecks(benchmark::State& state) {
    const zib::Context context = home().temp.context();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zib::check_layout(context, false));
        benchmark::DoNotOptimize(zib::check_env_vars(zib::cli::command_line_context(), false));
        benchmark::DoNotOptimize(zib::check_stale_perches(context, false));
        benchmark::DoNotOptimize(zib::check_orphan_dirs(context, false));
        benchmark::DoNotOptimize(zib::check_registry(context, false));
        benchmark::DoNotOptimize(zib::check_pid_files(context, false));
        benchmark::DoNotOptimize(zib::check_spool_capacity(context, false));
        benchmark::DoNotOptimize(zib::check_offline_perches(context, false));
        benchmark::DoNotOptimize(zib::check_duplicate_perches(context, false));
        benchmark::DoNotOptimize(zib::check_orphan_psyches(context, false));
        benchmark::DoNotOptimize(zib::check_orphan_workers(context, false));
    }
    state.counters["per_perch"] = benchmark::Counter(
        kPerches, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_GitScanAndSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckTracked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileOnlyChecks)->Unit(benchmark::kMillisecond);

// ---- baseline ------------------------------------------------------------------
#ifndef _WIN32

// One program run, its standard output read to the end, as the git runner
// must at least do.
std::string run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return text;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file-system, SQLite and process work behind the doctor's rows, each
// piece done once: the layout, privacy and environment tests; one listing of the
// zibery and of each perch's "nested"; per perch its record read and parsed
// once, its marker tested, its process probed and its spool opened with the
// two pragmas for the two sums; a look at the registry and the status
// directory; and the same git commands the tracked and sync checks need,
// started directly, with the agents' tracked records read.
void doctor_baseline(const BenchHome& h) {
    const fs::path home_dir = h.temp.root();
    const fs::path z = home_dir / "zibery";
    const fs::path seed = home_dir / "psyches" / "tracked" / "seed";
    struct stat st {};
    for (const char* sub : {"zibery", "psyches/tracked", "pulses", "status", "logs_latest"})
        benchmark::DoNotOptimize(::stat((home_dir / sub).c_str(), &st));
    // Who else can reach the home and psyches (the modes of the rest are in
    // the looks above).
    benchmark::DoNotOptimize(::stat(home_dir.c_str(), &st));
    benchmark::DoNotOptimize(::stat((home_dir / "psyches").c_str(), &st));
    benchmark::DoNotOptimize(std::getenv("ZIB"));
    benchmark::DoNotOptimize(std::getenv("LIVE"));
    std::int64_t total = 0;
    for (const auto& e : fs::directory_iterator(z)) {
        if (!e.is_directory()) continue;
        const fs::path d = e.path();
        benchmark::DoNotOptimize(::stat((d / "nested").c_str(), &st));
        const auto record = nlohmann::json::parse(slurp(d / "info.json"), nullptr, false);
        if (::stat((d / "ready").c_str(), &st) == 0 && record.is_object()) {
            benchmark::DoNotOptimize(::kill(record.value("pid", 0), 0));
        }
        sqlite3* db = zib::bench::open_raw_store(d / "spool.db");
        for (const char* sql : {"SELECT COUNT(*) FROM messages",
                                "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages"}) {
            sqlite3_stmt* q = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
            if (sqlite3_step(q) == SQLITE_ROW) total += sqlite3_column_int64(q, 0);
            sqlite3_finalize(q);
        }
        sqlite3_close(db);
    }
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(::stat((z / ".registry").c_str(), &st));
    for (const auto& e : fs::directory_iterator(home_dir / "status")) benchmark::DoNotOptimize(e);

    if (!h.seeded) return;
    const std::string s = seed.string();
    run_program({"git", "--version"});
    const std::string listing = run_program({"git", "-C", s, "worktree", "list", "--porcelain"});
    std::size_t at = 0;
    while ((at = listing.find("worktree ", at)) != std::string::npos) {
        const std::size_t end = listing.find('\n', at);
        const std::string path = listing.substr(at + 9, end - at - 9);
        at = end;
        if (path == s) continue;  // the bare seed itself
        run_program({"git", "-C", path, "status", "--porcelain"});
        run_program({"git", "-C", path, "rev-list", "--count", "HEAD"});
        benchmark::DoNotOptimize(slurp(fs::path(path) / "info.json"));
    }
    run_program({"git", "-C", s, "worktree", "prune", "--dry-run", "--verbose"});
    run_program({"git", "-C", s, "config", "--file", (seed / "config").string(), "--get",
                 "remote.origin.url"});
}

// doctor_result and its baseline, paired (see paired.h).
void BM_Doctor(benchmark::State& state) {
    BenchHome& h = home();
    zib::bench::run_paired(
        state,
        [&h] {
            auto outcome = zib::doctor_result(h.temp.context(), false);
            benchmark::DoNotOptimize(outcome);
        },
        [&h] { doctor_baseline(h); });
    state.SetLabel(h.seeded ? "1000 perches, 10 agent worktrees" : "1000 perches, no git");
}

BENCHMARK(BM_Doctor)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
