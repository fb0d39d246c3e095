/*
 * Writes the bash completion script as one string: a single walk over the operations collects case
 * branches and patterns, which are then set between fixed pieces of bash. When the script runs,
 * _zib reads the words before the cursor, asks __zib_takes_value and __zib_drops_id what they
 * mean, and calls __zib_add_values or __zib_add_positional, whose helpers fill COMPREPLY. The
 * generated functions take their arguments by number, so the $ numbers written in
 * completion_script() have to agree with the calls in kCompleter.
 */
#include "cli/completion.h"

#include <algorithm>
#include <string_view>

namespace zib::cli {
namespace {

// The raw strings here carry the delimiter "bash" because kMatching contains a parenthesis
// followed by a quote, which would end one without it. The text opens right after the parenthesis,
// so the script has no empty first line.
constexpr std::string_view kHead =
    R"bash(# Bash completion for zib: subcommands, each subcommand's options, the
# values of options with a fixed set of values, the perch ids where an id
# goes (@all and the others after a comma where several go) and the message
# ids where a message id goes. Plain bash; it needs none of the bash-completion package's
# helpers. Written by zib's build from the table of its commands.
#
# Installed as share/bash-completion/completions/zib, where bash-completion
# loads it on the first `zib <TAB>`; without that package, source it from
# ~/.bashrc.
)bash";

// The parts that do not depend on the commands.
constexpr std::string_view kMatching =
    R"bash(# Adds to COMPREPLY each of the remaining arguments that begins with the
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

# Sets the array __zib_words (the caller's local) to the lines that the zib
# being completed ($1) prints for the arguments after it: nothing when it
# fails.
__zib_read_lines() {
    local program=$1 line
    shift
    __zib_words=()
    # shellcheck disable=SC2088 # the word as typed: its tilde is text
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    command -v -- "$program" >/dev/null 2>&1 || program=zib
    while IFS= read -r line; do
        [[ -n $line ]] && __zib_words+=("$line")
    done < <("$program" "$@" 2>/dev/null </dev/null)
}

# Adds the perch ids that begin with $1 ($2 in front of each), as the zib
# being completed ($3) lists them.
__zib_add_ids() {
    local -a __zib_words=()
    __zib_read_lines "$3" list --ids
    __zib_add_matching "$1" "$2" "${__zib_words[@]}"
}

# Adds the completions of a list of perch ids separated by commas, $1 so
# far ($2 in front of each; $3 is the zib being completed): before a comma
# the ids and @all, after one the ids the list does not name yet.
__zib_add_id_list() {
    local list=$1 lead=$2 id named
    local -a __zib_words=() others=()
    __zib_read_lines "$3" list --ids
    if [[ $list != *,* ]]; then
        __zib_add_matching "$list" "$lead" @all "${__zib_words[@]}"
        return 0
    fi
    local head=${list%,*}
    # @all stands alone.
    [[ ,$head, == *,@all,* ]] && return 0
    for id in "${__zib_words[@]}"; do
        named=0
        [[ ,$head, == *",$id,"* ]] && named=1
        ((named)) || others+=("$id")
    done
    __zib_add_matching "${list##*,}" "$lead$head," "${others[@]}"
}

# Adds the message ids that begin with $1 ($2 in front of each): the first
# digits of those the zib being completed ($3) logs for this session.
__zib_add_message_ids() {
    local -a __zib_words=()
    __zib_read_lines "$3" log --ids
    __zib_add_matching "$1" "$2" "${__zib_words[@]}"
}

)bash";

// Bash may split "--x=v" into "--x", "=" and "v". If --x takes a value, value_of is set, "=" is
// passed over and "v" is its value; if not, "=" sets skip_next, so that a "v" before the cursor is
// not counted as a positional. After "--" each word counts as one, even "-b", and options are no
// longer offered.
constexpr std::string_view kCompleter = R"bash(_zib() {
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
            -*)
                __zib_drops_id "$sub" "$word" && no_id=1
                __zib_takes_value "$sub" "$word" && value_of=$word
                ;;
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
            # shellcheck disable=SC2046
            __zib_add_matching "$cur" "" $(__zib_commands)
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

    __zib_add_positional "$sub" "$positionals" "$no_id" "$cur" "$program"
    return 0
}

complete -F _zib zib
)bash";

// `case` patterns "command option" | ... ; nothing when there are none.
std::string patterns(const std::vector<std::string>& pairs) {
    // A pattern that matches nothing keeps the case well-formed.
    if (pairs.empty()) return "\"\"";
    // The pairs "a --x" and "b --y" become "a --x" | "b --y" with the quotes kept: they hold the
    // blank inside one pattern.
    std::string text;
    for (const std::string& p : pairs) text += (text.empty() ? "\"" : " | \"") + p + "\"";
    return text;
}

// Nothing is quoted here, and bash splits the result at its blanks again, so a word must hold
// neither blanks nor characters special to the shell.
std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// The bash function that adds the completions of a value that names `p`,
// its arguments being the value so far, what goes in front and the zib.
std::string_view value_completer(const Param& p) {
    // The order decides when several marks are set: a message id wins, and perch_list counts only
    // together with perch_id. An empty result means no helper applies; the values of a Choice
    // option are written by completion_script() itself.
    if (p.message_id) return "__zib_add_message_ids";
    if (p.perch_id && p.perch_list) return "__zib_add_id_list";
    if (p.perch_id) return "__zib_add_ids";
    return {};
}

}  // namespace

std::string completion_script(const std::vector<Operation>& operations) {
    std::vector<std::string> commands;
    std::string options_cases;
    std::vector<std::string> takes_value;
    std::vector<std::string> drops_id;
    std::string value_cases;
    std::string positional_cases;
    for (const Operation& op : operations) {
        const std::string name(op.name);
        commands.push_back(name);
        std::vector<std::string> options{"--help"};
        // Counts the places of positionals with and without completions alike, since _zib passes
        // the number of those already given as $2.
        std::size_t positional = 0;
        std::string positional_lines;
        for (const Param& p : op.params) {
            if (!p.on_command_line()) continue;
            const std::string_view completer = value_completer(p);
            if (p.positional()) {
                if (!completer.empty()) {
                    // Words take every place from theirs on.
                    const char* test = p.type == ParamType::Words ? " -ge " : " -eq ";
                    std::string line =
                        "            [[ $2" + std::string(test) + std::to_string(positional);
                    // The place is taken by the flag that excludes it or
                    // stands in for it.
                    const std::string_view drop =
                        p.excludes.empty() ? p.required_unless : p.excludes;
                    // For a first place that, say, a flag --all replaces, the test becomes [[ $2
                    // -eq 0 && $3 -eq 0 ]] and the command's name with --all joins drops_id; _zib
                    // passes 1 as $3 once it has met that option.
                    if (!drop.empty()) {
                        line += " && $3 -eq 0";
                        for (const Param& other : op.params) {
                            if (other.key == drop) {
                                drops_id.push_back(name + " " + std::string(other.name));
                            }
                        }
                    }
                    line.append(" ]] && ").append(completer).append(" \"$4\" \"\" \"$5\"\n");
                    positional_lines += line;
                }
                ++positional;
                continue;
            }
            const std::string option(p.name);
            options.push_back(option);
            // A flag is offered by name but stays out of takes_value: _zib would otherwise swallow
            // the word after it as its value.
            if (p.type == ParamType::Flag) continue;
            std::string pair = name;
            pair.append(" ").append(option);
            // Entered even when the value has no completions; otherwise _zib would count the "5"
            // of "--x 5" as a positional and pick the wrong place for what follows.
            takes_value.push_back(pair);
            // Choices a and b for option --x of command c give the branch "c --x")
            // __zib_add_matching "$3" "$4" a b ;; and go before a completer.
            if (p.type == ParamType::Choice) {
                std::vector<std::string> choices(p.choices.begin(), p.choices.end());
                value_cases.append("        \"").append(pair);
                value_cases.append("\") __zib_add_matching \"$3\" \"$4\" ");
                value_cases.append(join(choices)).append(" ;;\n");
            } else if (!completer.empty()) {
                value_cases.append("        \"").append(pair).append("\") ");
                value_cases.append(completer).append(" \"$3\" \"$4\" \"$5\" ;;\n");
            }
        }
        // Has no entry among the parameters, so it is added here; it takes no value and so has no
        // pattern in takes_value.
        if (op.json_flag) options.emplace_back("--json");
        options_cases += "        " + name + ") echo \"" + join(options) + "\" ;;\n";
        if (!positional_lines.empty()) {
            positional_cases.append("        ").append(name).append(")\n");
            positional_cases.append(positional_lines).append("            ;;\n");
        }
    }
    // Sorts just the names that __zib_commands prints; the case branches keep the order of the
    // operations.
    std::sort(commands.begin(), commands.end());

    std::string script(kHead);
    script += "\n# The subcommands.\n__zib_commands() {\n    echo \"" + join(commands) + "\"\n}\n";
    script +=
        "\n# The options of one subcommand (all long ones; -h is left out).\n"
        "__zib_options() {\n    case $1 in\n" +
        options_cases + "    esac\n}\n";
    // The status is the answer: 0 on a match, which the && in _zib acts on. The branch is written
    // even for an empty list, which is why patterns() must give something then.
    script +=
        "\n# Whether an option of a subcommand takes a value (the next word).\n"
        "__zib_takes_value() {\n    case \"$1 $2\" in\n        " +
        patterns(takes_value) +
        ")\n            return 0\n            ;;\n    esac\n"
        "    return 1\n}\n";
    script +=
        "\n# Whether an option of a subcommand takes the place of its perch id.\n"
        "__zib_drops_id() {\n    case \"$1 $2\" in\n        " +
        patterns(drops_id) +
        ")\n            return 0\n            ;;\n    esac\n"
        "    return 1\n}\n\n";
    // May stand before or after the functions that call its helpers: bash looks a name up when the
    // call runs, not when the function is defined.
    script += kMatching;
    // The closing return 0 hides the status of __zib_add_matching, which is 1 when its last word
    // does not match. With no value_cases the case statement is empty but still valid.
    script +=
        "# The completions of the value of option $2 of subcommand $1, given its\n"
        "# beginning $3, each with $4 in front; $5 is the zib being completed.\n"
        "__zib_add_values() {\n    case \"$1 $2\" in\n" +
        value_cases + "    esac\n    return 0\n}\n";
    script +=
        "\n# The completions of the positional argument number $2 (from 0) of\n"
        "# subcommand $1, given its beginning $4; $3 is 1 when an option took the\n"
        "# place of the id, $5 is the zib being completed.\n"
        "__zib_add_positional() {\n    case $1 in\n" +
        positional_cases + "    esac\n    return 0\n}\n\n";
    // Goes last because it ends with the complete command: when bash registers _zib, the functions
    // it calls are already defined.
    script += kCompleter;
    return script;
}

}  // namespace zib::cli
