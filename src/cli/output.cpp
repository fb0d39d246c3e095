/*
 * Writes to standard output go through Output, which flushes each one and remembers a failure
 * until report turns it into a message and an exit status.
 */
#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/utf8.h"
#include "cli/console.h"
#include "cli/env.h"

namespace zib::cli {

Style terminal_style() {
    return Style{is_terminal(1) && !env_text("NO_COLOR")};
}

std::string escape_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out += escape_for_terminal(text.substr(0, end));
        // The last line has no line feed to add; "a\n" ends at the loop condition instead, its
        // line feed kept.
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

int print_error(const std::string& message) {
    std::cerr << escape_for_terminal(message) << "\n";
    return kExitFailed;
}

bool Output::write(const std::string& text) {
    // Success does not clear errno, so a stale value could pass for the cause.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // Buffered text may fail only here, on a full disk for instance.
    const bool flushed = std::fflush(stdout) == 0;
    if (written && flushed) return true;
    // Keeps the first failure's cause; later ones do not replace it.
    if (!failed) error = errno;
    failed = true;
    return false;
}

int Output::report(int status) const {
    if (!failed) return status;
    std::cerr << "zib: cannot write standard output";
    if (error != 0) std::cerr << ": " << escape_for_terminal(std::strerror(error));
    std::cerr << "\n";
    // Status 0 becomes 1, while 2 stays 2.
    return status == kExitOk ? kExitFailed : status;
}

bool write_now(const std::string& text) {
    Output output;
    return output.write(text);
}

int write_output(const std::string& text, int status) {
    Output output;
    (void)output.write(text);
    return output.report(status);
}

}  // namespace zib::cli
