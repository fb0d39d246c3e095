#!/usr/bin/env bash
# The whole test suite: install what is missing, configure, build with
# warnings as errors, run every Linux test (the stress label included), then
# cross-build the Windows version and run its tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh
cmake --preset release
cmake --build --preset release
ctest --preset release -j2 "$@"
bash scripts/test_windows.sh
