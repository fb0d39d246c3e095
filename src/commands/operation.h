#pragma once
// The operations of zib, each declared once: its name and summary, its
// parameters, what runs it and how its outcome is shown. The command line
// builds `zib <name>` from a declaration, `zib mcp` builds its tools from
// the same declarations, and the bash completion is written from them.
//
// An operation runs on a context (who is asking, what may end a wait, where
// notices go) and its arguments, and hands its outcome over as a Shown: the
// outcome's JSON text and JSON value, and its text for people. The text is
// the same words on a terminal and in a tool result; how names are escaped
// and what is coloured is up to the caller's Voice.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/watch.h"
#include "commands/outcomes.h"
#include "home/layout.h"

namespace zib {

// How text for people is dressed. The operations write their words through
// a Voice: `name` for a name or other single-line text that came from
// outside (an id, a record), `lines` for outside text whose line breaks
// stay (a message), and `tone` for words of ours that a terminal may
// colour. A plain voice changes nothing.
enum class Tone { Good, Warn, Bad, Dim, Bold };

struct Voice {
    std::function<std::string(std::string_view)> name;
    std::function<std::string(std::string_view)> lines;
    std::function<std::string(Tone, std::string)> tone;
};

// Text as it is: for tool results and tests.
Voice plain_voice();

// The width of a text in code points, so that non-ASCII names line up, and
// the text padded with blanks to `width`.
std::size_t display_width(std::string_view text);
std::string pad(std::string text, std::size_t width);

// The kinds of parameter. Words: on the command line the rest of the
// arguments, joined with single blanks; in a tool call one string.
// Seconds: a number of seconds, on the command line from 0 to a day, in a
// tool call from 0 (or above 0, when `positive`) to kMaxToolWaitSeconds.
enum class ParamType { Text, Words, Flag, Seconds, Pid, Choice };

// Where a parameter is offered.
enum class Reach { Everywhere, CommandLine, Tool };

// The longest wait a command on the command line takes: a day.
inline constexpr double kMaxCommandWaitSeconds = 86400.0;
// The longest wait a tool call may ask for.
inline constexpr double kMaxToolWaitSeconds = 600.0;

struct Param {
    // The member of a tool call's arguments, and the key of Args.
    std::string_view key;
    // On the command line: "--from" for an option or flag, "target" for a
    // positional argument.
    std::string_view name;
    ParamType type = ParamType::Text;
    std::string_view help;
    bool required = false;
    Reach reach = Reach::Everywhere;
    // The text names a perch (completion offers the perch ids).
    bool perch_id = false;
    // With perch_id: several ids separated by commas, or @all (completion
    // offers the others after a comma, and @all).
    bool perch_list = false;
    // The text names messages by their ids (completion offers the ids of
    // the messages the spools keep).
    bool message_id = false;
    // Words on the command line: "-" as the only word (not after "--")
    // stands for the text read from standard input.
    bool reads_standard_input = false;
    // Seconds: a tool call must give more than 0.
    bool positive = false;
    // Choice: the values allowed, and the one taken when none is given.
    std::vector<std::string_view> choices = {};
    std::string_view default_text = {};
    // Not together with the parameter of this key.
    std::string_view excludes = {};
    // Required on the command line unless the flag of this key is given.
    std::string_view required_unless = {};
    // In a tool's description of the parameter, when it differs from help.
    std::string_view tool_help = {};

    bool positional() const { return !name.starts_with("-"); }
    bool on_command_line() const { return reach != Reach::Tool; }
    bool in_tool() const { return reach != Reach::CommandLine; }
};

// The arguments of one run, by parameter key. A parameter that was not
// given has no entry (a flag not given reads false).
struct Args {
    using Value = std::variant<bool, std::string, double, std::uint32_t>;
    std::map<std::string, Value, std::less<>> values;

    bool flag(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    std::optional<double> seconds(std::string_view key) const;
    std::optional<std::uint32_t> pid(std::string_view key) const;
};

// Who runs an operation and on whose behalf, and the world it runs in.
struct Context {
    // The home the operation works in.
    Home home;
    // The time of day, for what an operation records or compares with the
    // time; the system clock unless a caller sets another.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    // The caller's own perch: $ZIB on the command line, the server's perch
    // in a tool call; empty when there is none.
    std::string self;
    // Raised by another thread: a wait ends early, taking nothing.
    const Wakeup* cancel = nullptr;
    // A tool call: the outcome must be the one record the tool's output
    // schema describes.
    bool tool_call = false;
    // Where what an operation did on the way goes, a line each (the
    // doctor's repairs); dropped when unset.
    std::function<void(std::string_view)> notice = {};
    // The caller's environment, for the checks that report on it.
    std::function<std::optional<std::string>(std::string_view)> environment = {};

    void tell(std::string_view line) const {
        if (notice) notice(line);
    }
    std::optional<std::string> env(std::string_view name) const {
        return environment ? environment(name) : std::nullopt;
    }
};

// An outcome ready to be shown. The functions are valid only while the
// hand-over they were given to runs.
struct Shown {
    std::function<Result<std::string, Error>()> json_text;
    std::function<OutJson()> json_value;
    std::function<std::string(const Voice&)> text;
    // Failed: nothing was done; the text says why, to standard error on the
    // command line (after the JSON text with --json). Incomplete: the
    // outcome is shown as usual, but the command line exits 1 (a doctor
    // row failed, a perch did not stop). NoAnswer: shown as usual, and what
    // was asked for cannot come now (a ring whose message could only be
    // queued: nobody is there to reply); the command line exits 3.
    enum class Verdict { Done, Failed, Incomplete, NoAnswer } verdict = Verdict::Done;
    // For people whatever the output: what a stop kept, and why.
    std::vector<std::string> notices = {};
    // How many of the caller's pending messages this outcome hands out (they
    // are marked read once it is shown): a count of unread mail given with
    // it leaves them out.
    std::size_t handed_out = 0;
};

// Shows the outcome; false when it could not (the output failed, or the
// caller went away). An operation that takes messages marks them delivered
// only when this returned true.
using Handover = std::function<bool(const Shown&)>;

// Runs an operation: hands its outcome over at most once, or returns why it
// could not run. An error that comes after the hand-over (the messages
// shown could not be marked delivered) is returned all the same.
using Runner = std::function<Result<Unit, Error>(const Context&, const Args&, const Handover&)>;

// A wait for mail that the caller holds instead of the thread that runs the
// operation: a server with many waits at once keeps each as one of these and
// looks again whenever the perch's mail changes, with no thread held.
struct MailWait {
    // The perch directory whose mail it waits for: every append writes its
    // .has-messages marker after the commit.
    std::filesystem::path dir;
    // When the wait ends.
    std::chrono::steady_clock::time_point deadline;
    // Looks at the mail once, without waiting: true when the run is over
    // (its outcome was handed over), false to wait on. With `last` (the
    // deadline has passed) the run ends as its wait's time-out ends it. An
    // error ends the run too. Never called twice at once.
    std::function<Result<bool, Error>(bool last)> look;
};

// Runs an operation up to its wait: hands the outcome over and gives
// nothing when there is nothing to wait for, else gives the wait, whose
// looks hand the outcome over through the same hand-over (kept until the
// last look).
using Parker = std::function<Result<std::optional<MailWait>, Error>(const Context&, const Args&,
                                                                    const Handover&)>;

// A command that serves (a perch, the MCP server): it runs in the
// foreground until it is stopped (a stop signal, the end of its input), on
// the process's own standard streams, so its front end belongs to the
// command line (cli/serving.h) and its row has no runner.
struct Serving {
    // The flag (a parameter's key) that runs it in the background instead,
    // returning once it is up; empty when it serves in the foreground only.
    std::string_view detach_flag = {};
};

struct Operation {
    std::string_view name;
    std::string_view summary;
    std::vector<Param> params = {};
    // Empty for an operation that serves.
    Runner run = {};
    std::optional<Serving> serving = {};
    // Offered as a tool when it has a title.
    std::string_view tool_title = {};
    std::string_view tool_description = {};
    bool read_only = false;
    // The output schema of the tool: its outcome's description.
    std::function<OutJson()> output_schema = {};
    // The run may wait for something outside (a message, a reply).
    std::function<bool(const Args&)> may_wait = {};
    // The same run in steps, for a caller that holds the wait itself (see
    // MailWait); every tool whose run may wait offers it.
    Parker park = {};
    // The run goes on until it is interrupted: on the command line an
    // interrupt (Ctrl-C, or a stop signal) then raises the context's cancel
    // instead of ending the process, and the run ends as it sees fit.
    std::function<bool(const Args&)> until_interrupted = {};
    // Offered with --json on the command line, with this help.
    bool json_flag = true;
    std::string_view json_help = "Print the outcome as JSON";
    // What `zib <name> --help` shows after its options.
    std::string_view footer = {};
    // Command lines that use it, each one run-able as written (in a home
    // with the perches alpha and beta); `zib <name> --help` ends with them.
    std::vector<std::string_view> examples = {};
};

// Every operation, in the order `zib --help` lists them.
std::vector<Operation> operations();

// The one named, or nothing.
std::optional<Operation> find_operation(std::string_view name);

// A Shown for an outcome whose record has a JSON description (outcomes.h)
// and a text function `text(const Voice&, const Outcome&)`.
template <class Outcome, class TextFn>
Shown shown(const Outcome& outcome, TextFn text, Shown::Verdict verdict = Shown::Verdict::Done) {
    Shown s;
    s.json_text = [&outcome] { return to_json_text(outcome); };
    s.json_value = [&outcome] { return to_json_value(outcome); };
    s.text = [&outcome, text](const Voice& voice) { return text(voice, outcome); };
    s.verdict = verdict;
    return s;
}

// The argument of a run that ends a wait when raised.
std::chrono::milliseconds milliseconds_of(double seconds);

}  // namespace zib
