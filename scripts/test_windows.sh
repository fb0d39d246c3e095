#!/usr/bin/env bash
# The Windows build and its tests: install what is missing, cross-compile
# with mingw-w64 (warnings as errors), run every test under Wine in a fresh
# Wine prefix inside the build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh --windows

build=build/windows
prefix="$root/$build/wine-prefix"

cmake --preset windows
cmake --build --preset windows

# A fresh Wine prefix for every run, shared by all its tests.
stop_wineserver() {
  if [ -d "$prefix" ]; then
    for ws in wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
      if command -v "$ws" >/dev/null 2>&1; then
        WINEPREFIX=$prefix "$ws" -k >/dev/null 2>&1 || true
        break
      fi
    done
  fi
}
stop_wineserver
rm -rf "$prefix" "$prefix.lock"
trap stop_wineserver EXIT
# Made here, outside ctest's time limits (test discovery has 60 seconds).
echo "test_windows: making the Wine prefix $prefix"
cmake/wine-run.sh "$prefix" cmd /c exit

ctest --preset windows -j2 "$@"
