#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a user gets.
# Usage: install_test.sh CMAKE BUILD_DIR BINDIR DATADIR CHECK_LIBRARIES(ON|OFF)
set -u
if [[ $# -ne 5 ]]; then
    echo "usage: $0 CMAKE BUILD_DIR BINDIR DATADIR CHECK_LIBRARIES" >&2
    exit 2
fi
cmake=$1 build=$2 bindir=$3 datadir=$4 check_libraries=$5
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zib-install-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Nothing run here may reach the real home.
export HOME=$work/home QRV_HOME=$work/qrv
unset ZIB
mkdir -p "$HOME" "$QRV_HOME"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

prefix=$work/prefix
if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install $build --prefix $prefix" >&2
    exit 1
fi

zib=$prefix/$bindir/zib
completion=$prefix/$datadir/bash-completion/completions/zib
for program in "$zib" "$prefix/$bindir/result_variants"; do
    [[ -f $program && -x $program ]] || fail "not installed as an executable: $program"
done
[[ -f $completion ]] || fail "completion not installed: $completion"
((failures == 0)) || exit 1

version=$("$zib" --version 2>&1)
status=$?
[[ $status -eq 0 && -n $version ]] || fail "installed zib --version: status $status, output '$version'"

# The installed zib loads no library of this project: all are static, and
# only the system's SQLite and C/C++ runtime libraries remain.
if [[ $check_libraries == ON ]] && command -v ldd >/dev/null; then
    if ! libraries=$(ldd "$zib" 2>&1); then
        fail "ldd $zib: $libraries"
    fi
    while read -r library _; do
        [[ -z $library ]] && continue
        name=${library##*/}
        name=${name%%.so*}
        case $name in
            linux-vdso | linux-gate | ld-linux* | libsqlite3 | libstdc++ | libm | libgcc_s | libc) ;;
            *) fail "installed zib loads $library" ;;
        esac
    done <<<"$libraries"
    if grep -q "not found" <<<"$libraries"; then fail "installed zib misses a library: $libraries"; fi
fi

bash "$here/completion_test.bash" "$completion" "$prefix/$bindir" || failures=$((failures + 1))

if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "install: all checks passed"
