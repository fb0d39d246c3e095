#!/usr/bin/env bash
# The whole test suite: install what is missing, configure, build with
# warnings as errors, run every Linux test (the stress label included),
# cross-build the Windows version and run its tests under Wine, then the
# hardening steps: the unit suite under ASan + UBSan, the concurrency tests
# under TSan, every fuzz target for FUZZ_SECONDS (30), clang-tidy on src/ and
# the includes of src/ that nothing uses.
# The stress tests already ran in the first step, so the hardening run leaves
# them out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
cmake --preset release
cmake --build --preset release
ctest --preset release -j2 "$@"
bash scripts/test_windows.sh
STEPS="asan tsan fuzz tidy includes" bash scripts/ci_hardening.sh
