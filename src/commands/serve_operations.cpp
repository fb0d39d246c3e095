// The commands that serve in the command line's own process until they are
// stopped: a perch, and the MCP server. Their front ends are the command
// line's (cli/serving.h); their declarations give their options, their
// help, their completion and how they detach.

#include "commands/serve_operations.h"

namespace zib {
namespace {

// The states a perch records.
std::vector<std::string_view> perch_states() {
    // Both declarations below take their --state choices from this list, so a state added here is
    // offered by both, and each one's default_text has to stay in it. The words have effects
    // elsewhere: a perch recorded as "live" is among the targets of a send to @all while it is
    // online, and a stop removes the directory of one recorded as "working" where it would
    // soft-clean another. The views point at string literals, so they stay valid after the list is
    // gone.
    return {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};
}

}  // namespace

// The parameters refer to one another by key, not by flag name: required_unless names "new", and
// detach_flag names "detach". A key that is renamed has to be renamed there too, since the
// compiler does not check these strings. No run function is set here, unlike in stop_operation;
// serving is set instead.
Operation perch_operation() {
    // The id is positional and may be left out only with --new, where it changes meaning: "zib
    // perch alpha" takes the id alpha, while "zib perch --new build" takes build- and six hex
    // digits. Each default is written twice, in help and in default_text, and the two have to
    // agree.
    return {.name = "perch",
            .summary = "Bring a perch up and receive its messages",
            .params = {{.key = "id",
                        .name = "id",
                        .help = "Perch id (with --new: the new id's prefix)",
                        .reach = Reach::CommandLine,
                        .perch_id = true,
                        .required_unless = "new"},
                       {.key = "new",
                        .name = "--new",
                        .type = ParamType::Flag,
                        .help = "Take an unused id: the prefix given (default: session), \"-\" "
                                "and six random hex digits",
                        .reach = Reach::CommandLine},
                       {.key = "parent",
                        .name = "--parent",
                        .help = "The parent the id names (P-w1 and P-psyche are nested under "
                                "P); any other is refused",
                        .reach = Reach::CommandLine,
                        .perch_id = true},
                       {.key = "state",
                        .name = "--state",
                        .type = ParamType::Choice,
                        .help = "Recorded state (default: listener)",
                        .reach = Reach::CommandLine,
                        .choices = perch_states(),
                        .default_text = "listener"},
                       {.key = "session",
                        .name = "--session",
                        .help = "Session id to record",
                        .reach = Reach::CommandLine},
                       {.key = "mode",
                        .name = "--mode",
                        .help = "Mode to record (default: zib)",
                        .reach = Reach::CommandLine,
                        .default_text = "zib"},
                       {.key = "watch_pid",
                        .name = "--watch-pid",
                        .type = ParamType::Pid,
                        .help = "End the perch when this process ends (recorded as parent_pid)",
                        .reach = Reach::CommandLine},
                       {.key = "detach",
                        .name = "--detach",
                        .type = ParamType::Flag,
                        .help = "Run in the background; return once the perch is up",
                        .reach = Reach::CommandLine},
                       {.key = "env",
                        .name = "--env",
                        .type = ParamType::Flag,
                        .help = "With --detach: print shell lines that set ZIB and LIVE for the "
                                "session",
                        .reach = Reach::CommandLine,
                        .excludes = "json"},
                       {.key = "quiet",
                        .name = "--quiet",
                        .type = ParamType::Flag,
                        .help = "Print no line for each message stored",
                        .reach = Reach::CommandLine}},
            .serving = Serving{.detach_flag = "detach"},
            .json_help = "Print the perch's address as JSON",
            .examples = {"zib perch alpha", "zib perch alpha --quiet", "zib perch alpha --detach",
                         "zib perch --new build --detach --json"}};
}

// Recording "live" by default makes a session served here a target of @all, which a perch with its
// default "listener" is not; "--state listener" keeps the session out.
Operation mcp_operation() {
    // Standard output carries the protocol's messages, so json_flag is off: a JSON result printed
    // there would mix with them. The empty Serving marks the command as one that serves but names
    // no detach flag.
    return {.name = "mcp",
            .summary = "Serve this session's tools over standard input and output (MCP)",
            .params = {{.key = "id",
                        .name = "--id",
                        .help = "The session's perch id (default: $ZIB)",
                        .reach = Reach::CommandLine,
                        .perch_id = true},
                       {.key = "state",
                        .name = "--state",
                        .type = ParamType::Choice,
                        .help = "Recorded state (default: live)",
                        .reach = Reach::CommandLine,
                        .choices = perch_states(),
                        .default_text = "live"}},
            .serving = Serving{},
            .json_flag = false,
            .examples = {"zib mcp --id alpha", "zib mcp --id alpha --state listener"}};
}

}  // namespace zib
