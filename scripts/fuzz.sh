#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, preset "fuzz") and runs each one for a
# bounded time, starting from the seed corpus in fuzz/corpus/<target>/.
# Fails when any target finds a crash, a leak, a sanitizer report, a broken
# property or a time-out; the input that did it is kept under
# build/fuzz/artifacts/ and the target's log is printed.
#
#   FUZZ_SECONDS  seconds per target (default 30)
#   FUZZ_JOBS     targets run at once (default 1)
#   arguments     target names to run (default: every fuzz_* target)
#
# The corpus each target grows is kept in build/fuzz/corpus/<target>/, so a
# later run goes on from where this one stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-1}
build=build/fuzz

[ -f "$build/CMakeCache.txt" ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for bin in "$build"/bin/fuzz_*; do targets+=("$(basename "$bin")"); done
fi

# Which dictionary helps which target.
dict_for() {
  case "$1" in
    fuzz_worktree_porcelain|fuzz_prune_dry_run) echo "fuzz/dicts/git.dict" ;;
    fuzz_json_roundtrip) echo "" ;;
    fuzz_frame_roundtrip) echo "fuzz/dicts/frame.dict" ;;
    *) echo "fuzz/dicts/json.dict" ;;
  esac
}

mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 corpus="$build/corpus/$1" log="$build/logs/$1.log" dict
  mkdir -p "$corpus"
  dict=$(dict_for "$t")
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
              -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  local rc=0
  "$build/bin/$t" "${args[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  # A sanitizer report without a failing exit would still be a finding.
  if [ $rc -eq 0 ] && grep -qE 'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:' "$log"; then
    rc=99
  fi
  echo "$rc" >"$build/logs/$t.status"
}

start=$(date +%s)
for t in "${targets[@]}"; do
  [ -x "$build/bin/$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  rm -f "$build/logs/$t.status"
  run_one "$t" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$build/logs/$t.status" 2>/dev/null || echo missing)
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$build/logs/$t.log" | grep -oE '[0-9]+$' || echo "?")
  cov=$(grep -oE 'cov: [0-9]+' "$build/logs/$t.log" | tail -1 || true)
  if [ "$rc" = 0 ]; then
    printf 'fuzz: %-26s ok    %10s runs  %s\n' "$t" "$runs" "$cov"
  else
    printf 'fuzz: %-26s FAILED (status %s)\n' "$t" "$rc"
    tail -n 60 "$build/logs/$t.log"
    failed=1
  fi
done
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $(( $(date +%s) - start ))s in all"
exit $failed
