#pragma once
// What the command line writes and how it ends: its exit statuses, the
// colours of a terminal, text for people escaped, errors on standard error
// and checked writes to standard output.

#include <string>
#include <string_view>

namespace zib::cli {

// What --version prints after "zib ", and the version the MCP server names.
inline constexpr const char* kVersion = "0.1.0";

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoAnswer = 3;

struct Style {
    bool colour = false;
    std::string wrap(const std::string& text, const char* code) const {
        if (!colour) return text;
        return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
    }
    std::string green(const std::string& t) const { return wrap(t, "32"); }
    std::string yellow(const std::string& t) const { return wrap(t, "33"); }
    std::string red(const std::string& t) const { return wrap(t, "31"); }
    std::string dim(const std::string& t) const { return wrap(t, "2"); }
    std::string bold(const std::string& t) const { return wrap(t, "1"); }
};

// Colour when standard output is a terminal and NO_COLOR is not set.
Style terminal_style();

// Text for people, line by line: the line breaks stay, everything else that
// could steer a terminal is shown escaped.
std::string escape_lines(std::string_view text);

// The message, escaped, and a line feed on standard error: exit status 1.
int print_error(const std::string& message);

// Standard output is written as each outcome is handed over, and checked: a
// full disk or a reader that went away makes the run fail even when the
// command itself succeeded (and leaves the messages it would have shown
// pending).
struct Output {
    bool failed = false;
    int error = 0;

    bool write(const std::string& text);
    // The exit status of a run that ended with `status`: a failed write
    // says so on standard error, and a run that did its work then exits 1.
    int report(int status) const;
};

// Writes to standard output at once and says whether it all went out: a
// message is marked delivered only after its text was written.
bool write_now(const std::string& text);

// Standard output in one piece once the command is done (its help text),
// checked as every other write.
int write_output(const std::string& text, int status);

}  // namespace zib::cli
