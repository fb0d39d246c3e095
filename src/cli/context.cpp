#include "cli/context.h"

#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/utf8.h"
#include "cli/console.h"

namespace zib::cli {

void print_notice(std::string_view line) {
    const bool colour = is_terminal(2) && !env_text("NO_COLOR");
    std::string text;
    if (colour) text += "\x1b[36m";
    text += escape_for_terminal(line);
    if (colour) text += "\x1b[0m";
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

zib::Context command_line_context() {
    zib::Context context;
    context.self = env_text("ZIB").value_or("");
    context.notice = print_notice;
    context.environment = [](std::string_view name) { return env_text(std::string(name).c_str()); };
    return context;
}

}  // namespace zib::cli
