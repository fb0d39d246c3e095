// zib: the command line. People get short text; scripts pass --json and get
// exactly the outcome's JSON text and one newline.
//
// Exit status: 0 when the command returned its outcome, 1 when it returned
// its error value or the home directory could not be made, 2 for a usage
// error. The doctor exits 1 as well when any of its rows failed.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/outcomes.h"
#include "common/zibery.h"
#include "zib/doctor.h"
#include "zib/list.h"
#include "zib/send.h"
#include "zib/stop.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#define ZIB_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define ZIB_ISATTY(fd) isatty(fd)
#endif

namespace {

constexpr const char* kVersion = "0.1.0";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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

Style terminal_style() {
    return Style{ZIB_ISATTY(1) != 0 && !zib::env_text("NO_COLOR")};
}

template <class Record>
int print_json(const Record& record) {
    auto text = zib::to_json_text(record);
    if (text.is_err()) {
        std::cerr << "zib: cannot write JSON: " << text.error().message << "\n";
        return kExitFailed;
    }
    std::cout << text.value() << "\n";
    return kExitOk;
}

int print_error(const std::string& message) {
    std::cerr << message << "\n";
    return kExitFailed;
}

std::string pad(const std::string& text, std::size_t width) {
    // Width in code points, so that non-ASCII ids line up.
    std::size_t cps = 0;
    for (const char c : text) cps += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return cps >= width ? text : text + std::string(width - cps, ' ');
}

std::size_t display_width(const std::string& text) {
    std::size_t cps = 0;
    for (const char c : text) cps += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return cps;
}

void print_list(const zib::ListOutcome& outcome, const Style& style) {
    std::vector<const zib::PerchInfo*> rows;
    for (const auto& p : outcome.online) rows.push_back(&p);
    for (const auto& p : outcome.offline) rows.push_back(&p);
    if (rows.empty()) {
        std::cout << "no perches\n";
        return;
    }
    std::size_t id_w = 2, state_w = 5;
    for (const auto* p : rows) {
        id_w = std::max(id_w, display_width(p->id));
        state_w = std::max(state_w, display_width(p->state));
    }
    std::cout << style.bold(pad("ID", id_w) + "  " + pad("STATE", state_w) +
                            "  ONLINE  LIVE  PENDING")
              << "\n";
    for (const auto* p : rows) {
        const std::string online = pad(p->online ? "yes" : "no", 6);
        std::cout << pad(p->id, id_w) << "  " << pad(p->state, state_w) << "  "
                  << (p->online ? style.green(online) : style.dim(online)) << "  "
                  << pad(p->is_live ? "yes" : "no", 4) << "  " << p->pending << "\n";
    }
    std::cout << outcome.online.size() << " online, " << outcome.offline.size() << " offline\n";
}

void print_send(const zib::SendOutcome& outcome, const Style& style) {
    switch (outcome.status) {
        case zib::SendStatus::Sent:
            std::cout << style.green("sent") << " to " << outcome.target << "\n";
            break;
        case zib::SendStatus::Queued:
            std::cout << style.yellow("queued") << " for " << outcome.target
                      << " (not live; it picks the message up when it starts)\n";
            break;
        case zib::SendStatus::NoPerch:
            std::cout << style.red("no perch") << " named " << outcome.target << "; nothing sent\n";
            break;
        case zib::SendStatus::EmptyMessage:
            std::cout << style.yellow("empty message") << "; nothing sent to " << outcome.target
                      << "\n";
            break;
    }
}

void print_stop(const zib::StopOutcome& outcome, const Style& style) {
    if (outcome.stopped.empty()) {
        std::cout << "no perches to stop\n";
        return;
    }
    std::string ids;
    for (const auto& id : outcome.stopped) ids += (ids.empty() ? "" : ", ") + id;
    if (outcome.mode == zib::StopMode::Single) {
        std::cout << style.green("stopped") << " " << ids << "\n";
    } else {
        std::cout << style.green("stopped") << " " << outcome.stopped.size() << " perch"
                  << (outcome.stopped.size() == 1 ? "" : "es") << ": " << ids << "\n";
    }
}

// One line per row: a mark for its status, the name and the detail; then
// the totals.
void print_doctor(const zib::DoctorOutcome& outcome, const Style& style) {
    std::size_t name_w = 0;
    for (const auto& check : outcome.checks) name_w = std::max(name_w, display_width(check.name));
    for (const auto& check : outcome.checks) {
        std::string mark;
        if (check.status == "pass") {
            mark = style.green("\u2714");
        } else if (check.status == "warn") {
            mark = style.yellow("!");
        } else {
            mark = style.red("\u2716");
        }
        std::cout << mark << " " << pad(check.name, name_w) << "  " << check.detail << "\n";
    }
    std::cout << outcome.pass_count << " passed, " << outcome.warn_count << " warnings, "
              << outcome.fail_count << " failed\n";
}

#ifdef _WIN32
// The command line as UTF-8: the narrow argv of the C runtime is in the
// ANSI code page and loses every character outside it.
class Utf8Arguments {
  public:
    Utf8Arguments() {
        int count = 0;
        wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        if (wide == nullptr) return;
        for (int i = 0; i < count; ++i) {
            const int n =
                ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string arg(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
            if (n > 0)
                ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
            arg.pop_back();  // the terminator
            args_.push_back(std::move(arg));
        }
        ::LocalFree(wide);
        for (std::string& a : args_) pointers_.push_back(a.data());
        pointers_.push_back(nullptr);
    }
    bool ok() const { return !args_.empty(); }
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// Output is UTF-8, so a console is switched to show it as such for the
// run, then given its own code page back.
class Utf8Console {
  public:
    Utf8Console() : old_(::GetConsoleOutputCP()) {
        if (old_ != 0) ::SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (old_ != 0) ::SetConsoleOutputCP(old_);
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

  private:
    UINT old_;  // 0 without a console
};
#endif

int run(int argc, char** argv) {
    CLI::App app{"zib: messages between coding-assistant sessions on this machine"};
    app.set_version_flag("--version", std::string("zib ") + kVersion);
    app.require_subcommand(1);
    bool json = false;

    auto* send = app.add_subcommand("send", "Send a message to a perch");
    std::string target;
    std::vector<std::string> words;
    std::optional<std::string> from;
    send->add_option("target", target, "Target perch id")->required();
    send->add_option("words", words, "The message; words are joined with single blanks")
        ->required();
    send->add_option("--from", from, "Sender perch id (default: $ZIB)");
    send->add_flag("--json", json, "Print the outcome as JSON");

    auto* list = app.add_subcommand("list", "List perches, online first");
    bool online_only = false, live_only = false, include_psyches = false;
    list->add_flag("--online", online_only, "Only online perches");
    list->add_flag("--live", live_only, "Only live perches");
    list->add_flag("--psyches", include_psyches, "Include psyche perches");
    list->add_flag("--json", json, "Print the outcome as JSON");

    auto* stop = app.add_subcommand("stop", "Stop one perch, or all of them");
    std::optional<std::string> stop_id;
    bool stop_all = false;
    auto* id_opt = stop->add_option("id", stop_id, "Perch id");
    auto* all_flag = stop->add_flag("--all", stop_all, "Stop every perch");
    id_opt->excludes(all_flag);
    stop->add_flag("--json", json, "Print the outcome as JSON");

    auto* doctor = app.add_subcommand("doctor", "Inspect the installation and report its health");
    bool fix = false;
    doctor->add_flag("--fix", fix, "Repair what the checks find (stale markers, orphans, ...)");
    doctor->add_flag("--json", json, "Print the outcome as JSON");

    app.footer(
        "Examples:\n"
        "  zib send alpha \"build is green\" --from beta\n"
        "  zib list --online\n"
        "  zib stop alpha\n"
        "  zib stop --all --json\n"
        "  zib doctor --fix");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    const Style style = terminal_style();
    try {
        if (*send) {
            std::string body;
            for (const auto& w : words) body += (body.empty() ? "" : " ") + w;
            const std::string sender = from ? *from : zib::env_text("ZIB").value_or("");
            auto result = zib::send_result(target, sender, body);
            if (result.is_err()) return print_error(result.error().message);
            if (json) return print_json(result.value());
            print_send(result.value(), style);
            return kExitOk;
        }
        if (*list) {
            const auto outcome = zib::list_result(online_only, live_only, include_psyches);
            if (json) return print_json(outcome);
            print_list(outcome, style);
            return kExitOk;
        }
        if (*stop) {
            std::optional<std::string_view> id;
            if (stop_id) id = *stop_id;
            auto result = zib::stop_result(id, stop_all);
            if (result.is_err()) return print_error(result.error().message);
            if (json) return print_json(result.value());
            print_stop(result.value(), style);
            return kExitOk;
        }
        if (*doctor) {
            const auto outcome = zib::doctor_result(fix);
            if (json) {
                const int status = print_json(outcome);
                if (status != kExitOk) return status;
            } else {
                print_doctor(outcome, style);
            }
            return outcome.fail_count == 0 ? kExitOk : kExitFailed;
        }
    } catch (const zib::HomeError& e) {
        return print_error(e.what());
    }
    return kExitUsage;
}

}  // namespace

// The commands throw nothing but HomeError, handled in run; anything else
// (memory exhausted, a fault in the option parser's set-up) still ends with
// a message and status 1 instead of an abort.
int main(int argc, char** argv) {
#ifdef _WIN32
    const Utf8Console console;
    // Bytes go out as written: a line ends in "\n" alone, as on every
    // other platform, so scripts see the same JSON text everywhere.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    Utf8Arguments utf8_args;
    if (utf8_args.ok()) {
        argc = utf8_args.argc();
        argv = utf8_args.argv();
    }
#endif
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zib: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "zib: unexpected failure\n";
    }
    return kExitFailed;
}
