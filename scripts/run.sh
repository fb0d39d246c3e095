#!/usr/bin/env bash
# The main job: build when needed, then run the check executable against the
# real qrv home directory. Arguments go to the check executable unchanged
# (for example --gtest_filter=result_variants.test_list_*).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh --build-only
[ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
exec build/release/bin/result_variants "$@"
