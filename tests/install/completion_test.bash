#!/usr/bin/env bash
# Sources the zib bash completion and drives its function the way bash
# does (COMP_WORDS, COMP_CWORD), against a temporary home with two perches
# and one whose id is shell syntax.
# Usage: completion_test.bash COMPLETION_FILE ZIB_BIN_DIR
set -u
if [[ $# -ne 2 ]]; then
    echo "usage: $0 COMPLETION_FILE ZIB_BIN_DIR" >&2
    exit 2
fi
completion=$1 bindir=$(cd "$2" && pwd)
# The snapshot of the public surface, with the subcommands a line each.
surface=$(cd "$(dirname "$0")/../surface" && pwd) || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/zib-completion-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
export HOME=$work/home QRV_HOME=$work/qrv
unset ZIB
mkdir -p "$HOME" "$work/cwd"
cd "$work/cwd" || exit 1

# A perch is a directory of the zibery with its record; these are offline
# (no process has the pid). perch HOME ID STATE
perch() {
    mkdir -p "$1/zibery/$2"
    printf '{"zib_id":"%s","started":"2026-01-01T00:00:00Z","mode":"m","pid":999999999,"session_id":"s","state":"%s"}' \
        "$2" "$3" >"$1/zibery/$2/info.json"
}
perch "$QRV_HOME" alpha listener
perch "$QRV_HOME" bravo live
# shellcheck disable=SC2016 # shell syntax, kept as text
hostile='$(touch ran)'
perch "$work/hostile" "$hostile" listener

# shellcheck disable=SC1090
source "$completion"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
complete -p zib 2>/dev/null | grep -q -- '-F _zib' || fail "sourcing does not register _zib for zib"

# Completes the last word of a command line given as words, as bash would
# call the function, and prints the replies sorted, one per line.
replies() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    _zib "$1" "${COMP_WORDS[COMP_CWORD]}" "$prev" 2>>"$work/stderr"
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect "<the replies, blank-separated>" <words of the command line...>
expect() {
    local want=$1
    shift
    local got
    got=$(replies "$@" | tr '\n' ' ')
    got=${got% }
    want=$(tr ' ' '\n' <<<"$want" | LC_ALL=C sort | tr '\n' ' ')
    want=${want% }
    [[ $got == "$want" ]] || fail "completing [$*]: got '$got', want '$want'"
}

export PATH="$bindir:$PATH"
states="capsule listener live psyche spine touch working"

# Subcommands and the options before them.
commands=$(tr '\n' ' ' <"$surface/commands.txt")
[[ -n ${commands// /} ]] || fail "no subcommands in $surface/commands.txt"
expect "${commands% }" zib ''
expect "send stop" zib s
expect "perch" zib --version pe
expect "--help --version" zib --
# Each subcommand's options.
expect "--help --ids --json --live --online --psyches" zib list --
expect "--ids" zib list --online --i
expect "--help --new --parent --state --session --mode --watch-pid --detach --quiet --json --env" zib perch x -
expect "--help --peek --wait --thread --json" zib inbox --
expect "--help --json" zib whoami --
expect "--help --from --timeout --json" zib ring alpha --
expect "--help --from --json" zib send --
expect "--help --all --json" zib stop --
expect "--help --fix --json" zib doctor --
expect "--help --id --state" zib mcp --
# The values of --state, also in the "--state=" form: bash splits at "=",
# or gives the word whole when "=" is not a word break.
expect "$states" zib perch x --state ''
expect "listener live" zib perch x --state l
expect "$states" zib mcp --state ''
expect "listener live" zib perch x --state = l
expect "$states" zib perch x --state =
expect "--state=listener --state=live" zib perch x --state=l
expect "" zib perch x --session ''
expect "" zib perch x --watch-pid ''
# Perch ids where an id goes; never where a message word or a value goes.
ids="alpha bravo"
# Where several go: @all, and after a comma the ids not named yet.
expect "@all $ids" zib send ''
expect "alpha" zib send a
expect "@all" zib send @
expect "alpha,bravo" zib send alpha,
expect "alpha,bravo" zib send alpha,b
expect "bravo,alpha" zib send bravo,
expect "" zib send alpha,bravo,
expect "" zib send alpha,x
expect "" zib send @all,
expect "$ids" zib ring ''
expect "" zib send alpha ''
expect "" zib send alpha hello ''
expect "$ids" zib send --from ''
expect "@all $ids" zib send --from bravo ''
expect "" zib send --from bravo alpha ''
expect "$ids" zib ring --timeout 5 ''
expect "$ids" zib ring --from = b ''
expect "$ids" zib stop ''
expect "" zib stop --all ''
expect "" zib stop alpha ''
expect "$ids" zib inbox --wait 3 ''
expect "$ids" zib perch ''
expect "$ids" zib perch x --parent ''
# After --new the positional is the new id's prefix, not an id.
expect "" zib perch --new ''
expect "" zib perch --new --detach ''
expect "$ids" zib mcp --id ''
expect "--from=alpha --from=bravo" zib send --from=
# Message ids where a message id goes: what the spools hold, by the first
# digits people see.
expect "" zib reply ''
zib send alpha "are you there?" --from bravo >/dev/null
message=$(zib log --ids)
[[ $message =~ ^[0-9a-f]{12}$ ]] || fail "zib log --ids: got '$message', want one id"
expect "$message" zib reply ''
expect "$message" zib reply "${message:0:3}"
expect "" zib reply "${message:0:3}x"
expect "" zib reply "$message" ''
expect "$message" zib receipt ''
expect "$message" zib receipt "$message" ''
expect "$message" zib inbox --thread ''
expect "$message" zib inbox alpha --thread "${message:0:1}"
expect "--thread=$message" zib log --thread=
expect "$ids" zib log --thread "$message" ''
expect "$ids" zib log ''
expect "" zib log --all ''
ZIB=alpha expect "$message" zib receipt ''
expect "" zib list ''
expect "" zib doctor ''
# "--" ends the options: after it, only positional arguments.
expect "" zib send -- --
expect "@all $ids" zib send -- ''
expect "" zib send -- alpha --
expect "" zib send alpha -- ''
expect "" zib list -- --
expect "" zib stop -- --

# The id that is shell syntax is offered as it is and never run.
got=$(QRV_HOME=$work/hostile replies zib send '$')
[[ $got == "$hostile" ]] || fail "completing [zib send \$]: got '$got', want '$hostile'"
[[ ! -e $work/cwd/ran ]] || fail "completing ran a command held in a perch id"

# The zib being completed lists the ids, also when it is not on PATH.
PATH=/usr/bin:/bin
if command -v zib >/dev/null; then
    echo "note: a zib on /usr/bin:/bin; the cases of a zib outside PATH are skipped"
else
    expect "@all $ids" "$bindir/zib" send ''
    saved_home=$HOME
    HOME=$(dirname "$bindir")
    # shellcheck disable=SC2088 # the word as typed, tilde and all
    expect "$ids" "~/$(basename "$bindir")/zib" stop ''
    HOME=$saved_home
    # No zib to list the ids: @all alone.
    expect "@all" zib send ''
fi
PATH="$bindir:$PATH"

# A home zib cannot list gives no ids and no noise.
QRV_HOME=$work/qrv/zibery/alpha/info.json expect "" zib stop ''
QRV_HOME=$work/qrv/zibery/alpha/info.json expect "" zib reply ''

if [[ -s $work/stderr ]]; then
    fail "the completion wrote to standard error:"
    cat "$work/stderr" >&2
fi
if ((failures > 0)); then
    echo "completion: $failures failure(s)" >&2
    exit 1
fi
echo "completion: all cases passed"
