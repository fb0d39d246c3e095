/*
 * Declares the parameters shared by commands that send a message, and settles who the sender is
 * from the parsed arguments.
 */
#include "commands/message_params.h"

namespace zib {

// The target stands before the words, which take the rest of the command line. A name without a
// leading "-" makes a parameter positional.
std::vector<Param> message_params() {
    return {
        {.key = "to",
         .name = "target",
         .help = "Target perch id; several separated by commas, or @all for every live perch "
                 "but the sender",
         .required = true,
         .perch_id = true,
         .perch_list = true,
         .tool_help = "The id of the perch to send to; several separated by commas, or @all for "
                      "every live perch (a session's perch that is up) but this one"},
        {.key = "text",
         .name = "words",
         .type = ParamType::Words,
         .help = "The message; words are joined with single blanks (\"-\" alone: read it from "
                 "standard input)",
         .required = true,
         .reads_standard_input = true,
         .tool_help = "The message"},
        {.key = "from",
         .name = "--from",
         .help = "Sender perch id (default: $ZIB)",
         .reach = Reach::CommandLine,
         .perch_id = true},
    };
}

// A tool call is not offered "from", so there the server's perch sends; without either the result
// is empty.
std::string sender_of(const Context& context, const Args& args) {
    return args.text("from").value_or(context.self);
}

}  // namespace zib
