// A behaviour measured in pairs with its baseline.
//
// On a shared machine the time of one file-system-bound run varies by 10 to
// 20 per cent from one moment to the next, more than the difference being
// measured. So each iteration runs the behaviour and its baseline twice, in
// the order behaviour, baseline, baseline, behaviour, and the ratio is taken
// of sums over the same moments, with neither side always first. The
// reported time is the behaviour's time per run; the counters are the
// baseline's time per run ("baseline_ms") and the ratio of the two
// ("ratio"). Register with UseManualTime(); the CPU column then covers both
// sides and means nothing.

#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace zib::bench {

// Returns the behaviour's mean time per run, in seconds.
template <class Behaviour, class Baseline>
double run_paired(benchmark::State& state, Behaviour&& behaviour, Baseline&& baseline) {
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;
    const auto timed = [](auto& work) {
        const auto start = Clock::now();
        work();
        return Seconds(Clock::now() - start);
    };
    Seconds behaviour_total{0};
    Seconds baseline_total{0};
    std::int64_t runs = 0;
    for (auto _ : state) {
        Seconds mine = timed(behaviour);
        baseline_total += timed(baseline);
        baseline_total += timed(baseline);
        mine += timed(behaviour);
        behaviour_total += mine;
        runs += 2;
        state.SetIterationTime(mine.count() / 2);
    }
    if (runs == 0) return 0;
    state.counters["baseline_ms"] = baseline_total.count() * 1e3 / static_cast<double>(runs);
    state.counters["ratio"] =
        baseline_total.count() > 0 ? behaviour_total.count() / baseline_total.count() : 0.0;
    return behaviour_total.count() / static_cast<double>(runs);
}

}  // namespace zib::bench
