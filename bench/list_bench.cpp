// list_result over generated homes of 100, 1,000 and 10,000 perches (half of
// them online, each with a spool), beside a baseline that does only the
// file-system and SQLite work the listing needs: list the zibery and look for
// each perch's "nested" directory, read each record, test the markers, probe
// the recorded process, open each spool with its two pragmas and count the
// pending rows.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "commands/list.h"
#include "home/spool.h"
#include "paired.h"
#include "raw_store.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// One generated home per size, made once and kept for the whole run.
struct BenchHome {
    zib::test::TempHome temp;
};

BenchHome& home_with(int perches) {
    static std::map<int, std::unique_ptr<BenchHome>> homes;
    auto& slot = homes[perches];
    if (!slot) {
        slot = std::make_unique<BenchHome>();
        const fs::path z = slot->temp.root() / "zibery";
        const std::string pid = std::to_string(zib::test::own_pid());
        for (int i = 0; i < perches; ++i) {
            const std::string id = "perch-" + std::to_string(i);
            fs::create_directories(z / id);
            zib::test::write_perch_record(z / id, "listener", pid);
            if (i % 2 == 0) write(z / id / "ready", "");
            (void)zib::spool_enqueue(slot->temp.home(), id, "bench", "hello");
        }
        // The generation's dirty pages are written out now, not during
        // whichever measurement comes next.
        ::sync();
    } else {
        zib::test::set_env("QRV_HOME", slot->temp.root().string());
    }
    return *slot;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The work the listing cannot do without, with the bare APIs.
void list_baseline(const fs::path& z) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(z)) {
        if (e.is_directory()) dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    std::int64_t total = 0;
    const pid_t self = ::getpid();
    struct stat st {};
    for (const auto& d : dirs) {
        benchmark::DoNotOptimize(::stat((d / "nested").c_str(), &st));
        benchmark::DoNotOptimize(slurp(d / "info.json"));
        if (::stat((d / "ready").c_str(), &st) == 0 &&
            ::stat((d / "info.json").c_str(), &st) == 0) {
            benchmark::DoNotOptimize(::kill(self, 0));
        }
        sqlite3* db = zib::bench::open_raw_store(d / "spool.db");
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                           "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                           -1, &count, nullptr);
        sqlite3_bind_int64(count, 1, static_cast<sqlite3_int64>(::time(nullptr)));
        if (sqlite3_step(count) == SQLITE_ROW) total += sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
    }
    benchmark::DoNotOptimize(total);
}

// list_result and its baseline, paired (see paired.h).
void BM_List(benchmark::State& state) {
    const int perches = static_cast<int>(state.range(0));
    BenchHome& home = home_with(perches);
    const fs::path z = home.temp.root() / "zibery";
    const double seconds = zib::bench::run_paired(
        state,
        [&home] {
            auto outcome = zib::list_result(home.temp.home(), false, false, false);
            benchmark::DoNotOptimize(outcome);
        },
        [&z] { list_baseline(z); });
    state.counters["per_perch_us"] = seconds * 1e6 / perches;
}

BENCHMARK(BM_List)->ArgName("perches")->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
