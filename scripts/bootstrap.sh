#!/usr/bin/env bash
# Installs the Debian packages the build needs. As root it runs apt-get for
# whatever is missing; otherwise it prints the exact command and fails.
#
#   bash scripts/bootstrap.sh              the Linux build, and the MCP client
#                                          that tests/mcp drives `zib mcp` with,
#                                          installed into build/mcp-client
#   bash scripts/bootstrap.sh --build-only what building and running zib and the
#                                          checks needs (scripts/run.sh): no
#                                          Node.js, no MCP client
#   bash scripts/bootstrap.sh --hardening  also clang 14 with its sanitizer and
#                                          libFuzzer runtimes, clang-tidy 14 and
#                                          include-what-you-use
#                                          (scripts/ci_hardening.sh, scripts/fuzz.sh)
#   bash scripts/bootstrap.sh --windows    the Windows cross build and Wine
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libsqlite3-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev)

mode="${1:-}"
case "$mode" in
  "")
    # clang-format checks the sources' format (tests/rules).
    packages+=(clang-format)
    # Node.js runs the tests of `zib mcp`. Any Node.js and npm serve (those
    # of other origins bring their own), so the Debian ones only when absent.
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  --build-only) ;;
  --hardening)
    packages+=(clang-14 clang libclang-rt-14-dev clang-tidy-14 iwyu)
    ;;
  --windows)
    # mingw-w64 with POSIX threads, Wine to run the tests, npm to fetch the
    # SQLite amalgamation; GoogleTest, nlohmann/json and CLI11 from the
    # Debian sources and headers.
    packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine64
              googletest nlohmann-json3-dev libcli11-dev)
    # Any npm serves (Node.js packages of other origins bring their own).
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  *)
    echo "usage: bootstrap.sh [--build-only | --hardening | --windows]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The MCP client of tests/mcp, at the exact versions of its lockfile, in
# build/mcp-client (tests/mcp/CMakeLists.txt looks for it there). Skipped
# while the installed copy was made from the same package files; npm writes
# node_modules/.package-lock.json last, so an interrupted install is done
# again next time.
install_mcp_client() {
  local root src dest
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  src="$root/tests/mcp"
  dest="$root/build/mcp-client"
  if [ -f "$dest/node_modules/.package-lock.json" ] &&
     cmp -s "$src/package.json" "$dest/package.json" &&
     cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
    return 0
  fi
  echo "bootstrap: installing the MCP test client into build/mcp-client"
  mkdir -p "$dest"
  cp "$src/package.json" "$src/package-lock.json" "$dest/"
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund)
}

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages: ${missing[*]}" >&2
    echo "bootstrap: install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi

  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

if [ -z "$mode" ]; then
  install_mcp_client
fi
