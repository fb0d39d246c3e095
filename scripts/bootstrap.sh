#!/usr/bin/env bash
# Installs the Debian packages the build needs. As root it runs apt-get for
# whatever is missing; otherwise it prints the exact command and fails.
# With --hardening it also installs what scripts/ci_hardening.sh and
# scripts/fuzz.sh need: clang 14 with its sanitizer and libFuzzer runtimes
# (libclang-rt-14-dev) and clang-tidy 14.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libsqlite3-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev)
if [ "${1:-}" = "--hardening" ]; then
  packages+=(clang-14 clang libclang-rt-14-dev clang-tidy-14)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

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
