#!/usr/bin/env bash
# The performance run behind docs/performance.md: builds the release
# preset, then runs every benchmark 9 times in random order and reports the
# aggregates. The JSON lands in build/bench/results.json. Extra arguments go
# to the benchmark binary (e.g. --benchmark_filter=List).
# Run it on a quiet machine: the list and spool benchmarks are bound by the
# file system, and anything else writing to the disk shows in the numbers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zib_bench
mkdir -p build/bench
build/release/bin/zib_bench \
  --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=1 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=build/bench/results.json \
  --benchmark_out_format=json \
  "$@"
