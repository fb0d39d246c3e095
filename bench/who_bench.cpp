// who_result beside list_result over the same generated home of 1,000
// perches (half of them online, each with a spool, a record naming one of
// ten working trees, and a status on every other online one): the ratio is
// what who's extra reading costs, the branch, the status file and the
// activity times, over the listing it is built on.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/process.h"
#include "commands/list.h"
#include "commands/who.h"
#include "home/perch_record.h"
#include "home/perch_status.h"
#include "home/spool.h"
#include "paired.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPerches = 1000;
constexpr int kTrees = 10;

struct BenchHome {
    zib::test::TempHome temp;
    zib::test::TempDir trees;
};

BenchHome& who_home() {
    static std::unique_ptr<BenchHome> home;
    if (home) return *home;
    home = std::make_unique<BenchHome>();
    for (int t = 0; t < kTrees; ++t) {
        const fs::path tree = home->trees.path() / ("tree-" + std::to_string(t));
        fs::create_directories(tree / ".git");
        std::ofstream(tree / ".git" / "HEAD") << "ref: refs/heads/branch-" << t << "\n";
    }
    const fs::path z = home->temp.root() / "zibery";
    zib::InfoJson record;
    record.started = "2026-03-01T10:00:00Z";
    record.mode = "zib";
    record.pid = zib::test::own_pid();
    record.pid_started = zib::process_start_time(zib::test::own_pid());
    record.session_id = "session";
    record.state = zib::PerchState::Live;
    for (int i = 0; i < kPerches; ++i) {
        const std::string id = "perch-" + std::to_string(i);
        const fs::path dir = z / id;
        fs::create_directories(dir);
        record.zib_id = id;
        record.cwd = (home->trees.path() / ("tree-" + std::to_string(i % kTrees))).string();
        std::ofstream(dir / "info.json") << zib::info_json_text(record);
        if (i % 2 == 0) std::ofstream(dir / "ready");
        if (i % 4 == 0) (void)zib::write_perch_status(z, dir, record, "working on " + id);
        (void)zib::spool_enqueue(home->temp.home(), id, "bench", "hello");
    }
    ::sync();
    return *home;
}

// who_result, with list_result over the same home as its baseline.
void BM_WhoBesideList(benchmark::State& state) {
    BenchHome& home = who_home();
    zib::test::set_env("QRV_HOME", home.temp.root().string());
    const double seconds = zib::bench::run_paired(
        state,
        [&home] {
            auto outcome = zib::who_result(home.temp.home());
            benchmark::DoNotOptimize(outcome);
        },
        [&home] {
            auto outcome = zib::list_result(home.temp.home(), false, false, false);
            benchmark::DoNotOptimize(outcome);
        });
    state.counters["per_perch_us"] = seconds * 1e6 / kPerches;
}

BENCHMARK(BM_WhoBesideList)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
