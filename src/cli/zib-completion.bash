# Bash completion for zib: subcommands, each subcommand's options, the
# values of --state and the perch ids where an id goes (send and ring
# targets, stop, inbox, perch and its --parent, --from, mcp --id). Plain
# bash; it needs none of the bash-completion package's helpers.
#
# Installed as share/bash-completion/completions/zib, where bash-completion
# loads it on the first `zib <TAB>`; without that package, source it from
# ~/.bashrc.

# The options of one subcommand (all long ones; -h is left out).
__zib_options() {
    case $1 in
        perch) echo "--help --new --parent --state --session --mode --watch-pid --detach --json --env" ;;
        inbox) echo "--help --peek --wait --json" ;;
        whoami) echo "--help --json" ;;
        ring) echo "--help --from --timeout --json" ;;
        send) echo "--help --from --json" ;;
        list) echo "--help --online --live --psyches --json --ids" ;;
        stop) echo "--help --all --json" ;;
        doctor) echo "--help --fix --json" ;;
        mcp) echo "--help --id --state" ;;
    esac
}

# Whether an option of a subcommand takes a value (the next word).
__zib_takes_value() {
    case "$1 $2" in
        "perch --parent" | "perch --state" | "perch --session" | "perch --mode" | \
            "perch --watch-pid" | "inbox --wait" | "ring --from" | "ring --timeout" | \
            "send --from" | "mcp --id" | "mcp --state")
            return 0
            ;;
    esac
    return 1
}

# Adds to COMPREPLY each of the remaining arguments that begins with the
# prefix $1, with $2 put in front. Words are compared as they are, never
# expanded: perch ids come from the home, which other programs write, and a
# directory named "$(...)" must stay text.
__zib_add_matching() {
    local prefix=$1 lead=$2 word
    shift 2
    for word in "$@"; do
        [[ $word == "$prefix"* ]] && COMPREPLY+=("$lead$word")
    done
}

# Adds the perch ids that begin with $1 ($2 in front of each), as the zib
# being completed lists them.
__zib_add_ids() {
    local program=$3 line
    local -a ids=()
    # shellcheck disable=SC2088 # the word as typed: its tilde is text
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    command -v -- "$program" >/dev/null 2>&1 || program=zib
    while IFS= read -r line; do
        [[ -n $line ]] && ids+=("$line")
    done < <("$program" list --ids 2>/dev/null </dev/null)
    __zib_add_matching "$1" "$2" "${ids[@]}"
}

# The completions of the value of option $2 of subcommand $1, given its
# beginning $3, each with $4 in front; $5 is the zib being completed.
__zib_add_values() {
    case $2 in
        --state) __zib_add_matching "$3" "$4" listener capsule live psyche spine touch working ;;
        --parent | --from | --id) __zib_add_ids "$3" "$4" "$5" ;;
    esac
}

# Whether the positional argument number $2 (from 0) of subcommand $1 is a
# perch id; $3 is 1 when an option took the id's place (stop --all, and
# perch --new, whose positional is the new id's prefix).
__zib_positional_is_id() {
    case $1 in
        send | ring | inbox) [[ $2 -eq 0 ]] ;;
        perch | stop) [[ $2 -eq 0 && $3 -eq 0 ]] ;;
        *) return 1 ;;
    esac
}

_zib() {
    COMPREPLY=()
    local cword=$COMP_CWORD
    local cur=${COMP_WORDS[cword]}
    local program=${COMP_WORDS[0]}
    local sub="" word value_of="" after_dashdash=0 positionals=0 no_id=0 skip_next=0 i

    # The words before the cursor: the subcommand, whether "--" ended the
    # options, how many positional arguments were given, whether an option
    # took the place of an id, and whether the last word is an option whose
    # value is being typed. Bash splits
    # "--state=live" into "--state", "=" and "live".
    for ((i = 1; i < cword; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $value_of ]]; then
            [[ $word == "=" ]] && continue
            value_of=""
            continue
        fi
        if ((skip_next)); then
            skip_next=0
            continue
        fi
        if ((after_dashdash)); then
            ((positionals++))
            continue
        fi
        if [[ -z $sub ]]; then
            [[ $word != -* && $word != "=" ]] && sub=$word
            continue
        fi
        case $word in
            --) after_dashdash=1 ;;
            =) skip_next=1 ;;
            --all) [[ $sub == stop ]] && no_id=1 ;;
            --new) [[ $sub == perch ]] && no_id=1 ;;
            -*) __zib_takes_value "$sub" "$word" && value_of=$word ;;
            *) ((positionals++)) ;;
        esac
    done

    if [[ -n $value_of ]]; then
        [[ $cur == "=" ]] && cur=""
        __zib_add_values "$sub" "$value_of" "$cur" "" "$program"
        return 0
    fi

    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            __zib_add_matching "$cur" "" --help --version
        else
            __zib_add_matching "$cur" "" doctor inbox list mcp perch ring send stop whoami
        fi
        return 0
    fi

    if ((!after_dashdash)) && [[ $cur == -* ]]; then
        # "--state=li" reaches here whole when "=" does not split words.
        if [[ $cur == --*=* ]]; then
            local option=${cur%%=*}
            __zib_takes_value "$sub" "$option" &&
                __zib_add_values "$sub" "$option" "${cur#*=}" "$option=" "$program"
            return 0
        fi
        # shellcheck disable=SC2046
        __zib_add_matching "$cur" "" $(__zib_options "$sub")
        return 0
    fi

    if __zib_positional_is_id "$sub" "$positionals" "$no_id"; then
        __zib_add_ids "$cur" "" "$program"
    fi
    return 0
}

complete -F _zib zib
