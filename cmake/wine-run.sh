#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...].
# PREFIX is the Wine prefix to use; it is made on first use (which takes a
# while) and reused afterwards. Wine's own diagnostics are switched off, and
# the program's exit status is passed through.
#
# The Wine server of the prefix is started here, detached from our standard
# streams, and stays 30 seconds after its last program has ended, so that a
# run of many short tests shares one server and no test waits for a server
# that holds its output pipe. `WINEPREFIX=PREFIX wineserver -k` ends it at once.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2
  exit 2
fi
prefix=$1
shift

find_tool() {
  local override=$1
  shift
  if [ -n "$override" ]; then
    echo "$override"
    return 0
  fi
  local candidate
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}

wine=$(find_tool "${ZIB_WINE:-}" wine64 wine /usr/lib/wine/wine64) || {
  echo "wine-run.sh: no wine found (install wine64)" >&2
  exit 127
}
wineserver=$(find_tool "${ZIB_WINESERVER:-}" wineserver /usr/lib/wine/wineserver64 \
  /usr/lib/wine/wineserver "$(dirname "$wine")/wineserver") || {
  echo "wine-run.sh: no wineserver found (install wine64)" >&2
  exit 127
}

export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No desktop menus, and no prompts for Mono or Gecko while the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=d}"

mkdir -p "$(dirname "$prefix")"
# One program at a time makes the prefix and starts its server, so that
# tests that start together wait for each other here.
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/system.reg" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  # The registry files are written when the server ends.
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
fi
# Refuses (non-zero) when the prefix's server is running already. A new
# server gets its background programs (services and devices) from the first
# program it runs, and they keep that program's standard streams: a detached
# boot takes that place, so they never hold a test's output pipe open.
if "$wineserver" -p30 </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
fi
flock -u 9
exec 9>&-

# A program that opens a console or a window of its own makes Wine start a
# console host or the desktop program, which keep the streams of the program
# that made them for as long as the prefix lives: a test runner reading
# those streams would wait for their end for ever. The program writes into
# files instead, which are passed on once it has ended.
out=$(mktemp)
err=$(mktemp)
set +e
"$wine" "$@" >"$out" 2>"$err"
status=$?
set -e
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$status"
