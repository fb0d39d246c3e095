#!/usr/bin/env bash
# Runs the shell examples of the README as written: every ```sh block, in
# order, each as a bash script of its own, all in one scratch home with the
# zib of this build first on PATH. A command fails its block unless it
# exits 0, or with the status its comment names ("# exits 1: ..."). A block
# right after a line "<!-- not run: REASON -->" is left out (it builds the
# project, or runs the checks against the real home). The assistant a start
# hook hands over to is a stand-in that asks zib whoami.
# Usage: readme_test.sh README ZIB_BIN_DIR
set -u
if [[ $# -ne 2 ]]; then
    echo "usage: $0 README ZIB_BIN_DIR" >&2
    exit 2
fi
readme=$1 bindir=$(cd "$2" && pwd)
[[ -x $bindir/zib ]] || {
    echo "no zib in $bindir" >&2
    exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zib-readme-test.XXXXXX") || exit 1
# Nothing run here may reach the real home, nor leave a perch running.
export HOME=$work/home QRV_HOME=$work/qrv TMPDIR=$work/tmp USER=tester NO_COLOR=1
unset ZIB LIVE
mkdir -p "$HOME" "$QRV_HOME" "$TMPDIR" "$work/cwd" "$work/stubs"
export PATH="$bindir:$work/stubs:$PATH"
cleanup() {
    zib stop --all >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/stubs/your-assistant" <<'STUB'
#!/bin/sh
# A session's assistant, as the start hook starts it: its perch is live.
[ "${LIVE:-}" = 1 ] || { echo "LIVE is not set" >&2; exit 1; }
zib whoami | grep -q ': live, online, state live$' || { echo "not live: $(zib whoami 2>&1)" >&2; exit 1; }
STUB
chmod +x "$work/stubs/your-assistant"

failures=0 ran=0 skipped=0

# The script of a block: its lines at their own line numbers, so that a
# failure names the README's line; a line whose comment names an exit
# status checks for that one.
write_script() {
    local first=$1 script=$2 line n status command
    shift 2
    {
        # shellcheck disable=SC2016 # the block's own expansions, as text
        printf '%s\n' 'set -eEo pipefail; trap '\''echo "README.md:$LINENO: exit status $?: $BASH_COMMAND" >&2'\'' ERR; __want() { [[ $2 == "$1" ]] || { echo "README.md:$3: exit status $2, want $1" >&2; exit 1; }; }'
        for ((n = 2; n < first; n++)); do echo; done
        n=$first
        for line in "$@"; do
            if [[ $line =~ ^(.*[^[:space:]])[[:space:]]+#[[:space:]]*exits[[:space:]]+([0-9]+)([^0-9].*)?$ ]]; then
                command=${BASH_REMATCH[1]} status=${BASH_REMATCH[2]}
                # shellcheck disable=SC2016 # the block's own expansions, as text
                printf '__s=0; %s || __s=$?; __want %s "$__s" %s\n' "$command" "$status" "$n"
            else
                printf '%s\n' "$line"
            fi
            n=$((n + 1))
        done
    } >"$script"
}

run_block() {
    local first=$1
    shift
    local script=$work/block-$first.sh log=$work/block-$first.log
    write_script "$first" "$script" "$@"
    ran=$((ran + 1))
    if ! (cd "$work/cwd" && timeout 120 bash "$script" </dev/null >"$log" 2>&1); then
        echo "FAIL: the example at README.md:$first:" >&2
        printf '    %s\n' "$@" >&2
        sed 's/^/  | /' "$log" >&2
        failures=$((failures + 1))
    fi
}

lineno=0 in_block=0 first=0 previous="" skip=""
block=()
while IFS= read -r line || [[ -n $line ]]; do
    lineno=$((lineno + 1))
    if ((in_block)); then
        if [[ $line == '```' ]]; then
            in_block=0
            if [[ -n $skip ]]; then
                skipped=$((skipped + 1))
            else
                run_block "$first" "${block[@]}"
            fi
        else
            block+=("$line")
        fi
    elif [[ $line == '```sh' ]]; then
        in_block=1 first=$((lineno + 1)) skip="" block=()
        if [[ $previous =~ ^\<!--\ not\ run:\ (.+)\ --\>$ ]]; then
            skip=${BASH_REMATCH[1]}
        elif [[ $previous == '<!--'* ]]; then
            echo "FAIL: README.md:$lineno: a comment before a block that is not \"<!-- not run: REASON -->\"" >&2
            failures=$((failures + 1))
        fi
    fi
    previous=$line
done <"$readme"
((in_block)) && {
    echo "FAIL: README.md: a block from line $first is not closed" >&2
    failures=$((failures + 1))
}
((ran > 0)) || {
    echo "FAIL: no example of $readme was run" >&2
    failures=$((failures + 1))
}

echo "readme: $ran example block(s) run, $skipped left out"
if ((failures > 0)); then
    echo "readme: $failures failure(s)" >&2
    exit 1
fi
