#!/usr/bin/env bash
# The hardening run: stress and fault tests, the unit suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the git runner and the
# concurrency tests under ThreadSanitizer, the fuzzers, clang-tidy over src/
# and the includes of src/ that nothing uses. Every step has a time limit; every step runs even when an earlier one
# failed, and a table of steps, results and times ends the run. The exit
# status is 0 only when every step passed.
#
#   --clean          remove this script's build directories first (the run
#                    then measures builds from scratch)
#   FUZZ_SECONDS     seconds per fuzz target (default 30)
#   STEPS            the steps to run, by name (default: all, in this order:
#                    stress asan tsan fuzz tidy includes)
#
# Build directories: build/release (stress, shared with the normal build),
# build/debug (ASan/UBSan), build/tsan, build/fuzz, build/tidy, build/iwyu.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" = "--clean" ]; then
  rm -rf build/release build/debug build/tsan build/fuzz build/tidy build/iwyu
fi
steps=${STEPS:-"stress asan tsan fuzz tidy includes"}
jobs=2

bash scripts/bootstrap.sh --hardening || exit 1

log_dir=build/hardening-logs
mkdir -p "$log_dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# ---- the steps ---------------------------------------------------------------

# Stress and fault tests (ctest label "stress") in an optimised build: they
# run the zib binary some 1,700 times, and a sanitizer's start-up cost on
# each run would stretch them many times over.
step_stress() {
  cmake --preset release >/dev/null &&
    cmake --build --preset release -j"$jobs" --target zib stress_tests &&
    ctest --preset release -L stress -j"$jobs" --timeout 300
}

# The whole unit suite and the check executable under ASan + UBSan (gcc,
# preset "debug"), then the in-process stress tests under the same
# sanitizers. The unit suite runs as one process: through ctest every one of
# its 260 cases would pay the sanitizers' start-up on its own.
step_asan() {
  cmake --preset debug >/dev/null &&
    cmake --build --preset debug -j"$jobs" --target unit_tests result_variants zib stress_tests &&
    build/debug/bin/unit_tests &&
    ctest --preset debug -R '^result_variants' -j"$jobs" --timeout 300 &&
    build/debug/bin/stress_tests --gtest_filter='-StressSend.EightProcesses*'
}

# The git runner and every test that runs threads or processes side by side
# under ThreadSanitizer (clang, preset "tsan"). A report ends the run with a
# failure (halt_on_error).
step_tsan() {
  cmake --preset tsan >/dev/null &&
    cmake --build --preset tsan -j"$jobs" --target concurrency_tests &&
    build/tsan/bin/concurrency_tests --gtest_filter='-StressSend.EightProcesses*'
}

# Every fuzz target for FUZZ_SECONDS, two at a time.
step_fuzz() {
  FUZZ_JOBS=$jobs bash scripts/fuzz.sh
}

# clang-tidy with the checks of .clang-tidy over src/; any finding fails.
step_tidy() {
  CC=clang CXX=clang++ cmake -S . -B build/tidy -G Ninja -DZIB_WERROR=ON \
    -DZIB_BUILD_TESTS=OFF -DZIB_BUILD_BENCH=OFF >/dev/null || return 1
  local out=build/tidy/clang-tidy.txt
  run-clang-tidy-14 -quiet -p build/tidy -j "$jobs" "$root/src/" >"$out" 2>&1
  local rc=$?
  if grep -qE '(warning|error): ' "$out"; then
    grep -E '(warning|error): ' "$out" | sed 's/\x1b\[[0-9;]*m//g' | sort -u
    return 1
  fi
  return $rc
}

# Include-what-you-use (0.18, on clang 14) over src/, with the mappings of
# .iwyu.imp from the toolchain's private headers to the public ones: an
# include that nothing in its file uses fails, named with its file and line.
# What it would add is not checked (it names headers that come in through
# others). A line that must stay for a reason of its own (a macro tested
# with #if, socket headers that another header needs first) says so with
# "// IWYU pragma: keep".
step_includes() {
  CC=clang CXX=clang++ cmake -S . -B build/iwyu -G Ninja -DZIB_WERROR=ON \
    -DZIB_BUILD_TESTS=OFF -DZIB_BUILD_BENCH=OFF >/dev/null || return 1
  local out=build/iwyu/iwyu.txt unused=build/iwyu/unused.txt
  iwyu_tool -p build/iwyu -j "$jobs" "$root/src/" -- -Xiwyu --no_fwd_decls \
    -Xiwyu --cxx17ns -Xiwyu --mapping_file="$root/.iwyu.imp" >"$out" 2>&1
  # The headers are seen through the build's include roots
  # (build/iwyu/layer-include/<layer>/<layer>/): named by their place in src/.
  awk '/ should remove these lines:$/ { file = $1; on = 1; next }
       / should add these lines:$/ || /^The full include-list/ { on = 0 }
       on && /^- / { sub(/^- /, ""); print file ": " $0 }' "$out" |
    sed -e "s|^$root/||" -e 's|^build/iwyu/layer-include/[a-z]*/|src/|' | sort -u >"$unused"
  if [ -s "$unused" ]; then
    echo "includes that nothing in their file uses (remove them, or say why they stay"
    echo "with // IWYU pragma: keep):"
    cat "$unused"
    return 1
  fi
  # A run that could not look at a file finds nothing in it.
  if grep -qE 'fatal error|error: ' "$out"; then
    grep -E 'fatal error|error: ' "$out" | sort -u
    return 1
  fi
}

# Time limits, in seconds, generous for a shared two-core machine.
limit_for() {
  case "$1" in
    stress) echo 900 ;;
    asan) echo 1200 ;;
    tsan) echo 900 ;;
    fuzz) echo $(( ${FUZZ_SECONDS:-30} * 7 + 600 )) ;;
    tidy) echo 900 ;;
    includes) echo 600 ;;
  esac
}

# ---- the run -----------------------------------------------------------------

declare -A result seconds
failed=0
total_start=$(date +%s)
for step in $steps; do
  if ! declare -F "step_$step" >/dev/null; then
    echo "ci_hardening: no step named $step" >&2
    exit 2
  fi
  echo "==> $step"
  start=$(date +%s)
  # The step runs in a child shell under the limit; its output goes to the
  # log and, on failure, its tail to the terminal.
  export -f "step_$step"
  export root jobs
  timeout --kill-after=30 "$(limit_for "$step")" bash -c "step_$step" >"$log_dir/$step.log" 2>&1
  rc=$?
  seconds[$step]=$(( $(date +%s) - start ))
  if [ $rc -eq 0 ]; then
    result[$step]=passed
  else
    [ $rc -eq 124 ] && result[$step]="timed out" || result[$step]="FAILED ($rc)"
    failed=1
    tail -n 80 "$log_dir/$step.log"
  fi
  echo "    ${result[$step]} in ${seconds[$step]}s (log: $log_dir/$step.log)"
done

echo
printf '%-8s %-14s %8s\n' step result seconds
for step in $steps; do
  printf '%-8s %-14s %8s\n' "$step" "${result[$step]}" "${seconds[$step]}"
done
printf '%-8s %-14s %8s\n' total "" "$(( $(date +%s) - total_start ))"
exit $failed
