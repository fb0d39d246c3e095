/*
 * Builds the surroundings a test runs in and undoes them: private directories, environment
 * variables, home layouts and perch records, with small file and text helpers beside them.
 * TempHome and EmptyPath hold their directory before the variable that names it, so the variable
 * is restored first and the directory removed after it. The environment belongs to the whole
 * process, so scopes on the same variable must end in the reverse order of their making.
 */
#include "support/test_support.h"

#include "base/fs_util.h"
#include "base/utf8.h"
#include "cli/context.h"
#ifdef _WIN32
#include "base/win_text.h"
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace zib::test {

namespace fs = std::filesystem;

// The name joins the pid, a counter shared by this process and a random number, so that test
// processes running side by side, or leftovers of an earlier one with the same pid, hardly meet. A
// candidate counts only when make_private_dir succeeds and returns true; otherwise the next name
// is tried.
TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("zib-test-" + std::to_string(getpid()) + "-" +
                              std::to_string(counter++) + "-" + std::to_string(rd() % 1000000));
        // The user's alone, as zib makes a home: a fresh home passes the
        // doctor's privacy row.
        const auto made = make_private_dir(candidate);
        if (made.is_ok() && made.value()) {
            // Links in the system temporary path are resolved here, so that path() equals what
            // code resolving its paths arrives at.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights from this directory, which would stop the removal,
    // so they are added back. Errors go to ec, because an exception leaving a destructor ends the
    // program.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

#ifdef _WIN32
namespace {

// Windows keeps the environment as UTF-16; the tests speak UTF-8. Bytes that
// are not UTF-8 become U+FFFD here, so a test that needs a value which is not
// valid Unicode sets an unpaired surrogate with SetEnvironmentVariableW.
std::wstring widen(const std::string& text) {
    return utf8_to_wide(text);
}

std::optional<std::wstring> get_env_wide(const std::wstring& name) {
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        // Zero stands for a missing variable and for an empty value alike; the last error, cleared
        // before the call, tells them apart.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        // A buffer too small makes the call return the size it needs, ending null included: a
        // value of 300 characters gives 301, and the next round fits unless the value has grown
        // meanwhile.
        value.resize(n);
    }
}

}  // namespace
#endif

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // The process environment block, which the code under test and child
    // processes read; it can hold an empty value, unlike the C runtime's copy.
    const std::wstring wide_name = widen(name);
    if (value) {
        const std::wstring wide_value = widen(*value);
        ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
#ifdef _WIN32
    old_wide_ = get_env_wide(widen(name_));
#else
    // Copied before set_env runs, since the pointer from getenv may not outlast a change. A
    // variable that was unset leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
#endif
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
#ifdef _WIN32
    ::SetEnvironmentVariableW(widen(name_).c_str(), old_wide_ ? old_wide_->c_str() : nullptr);
#else
    set_env(name_, old_);
#endif
}

TempHome::TempHome() : env_("QRV_HOME", path_text(dir_.path()).value()) {}

zib::Context TempHome::context() const {
    zib::Context context;
    context.home = home();
    return context;
}

zib::Context TempHome::command_line_context() const {
    zib::Context context = zib::cli::command_line_context();
    context.home = home();
    return context;
}

void make_home_layout(const fs::path& root) {
    for (const HomeSubdir which : kHomeSubdirs) {
        auto dir = usable_home_subdir(zib::Home{root}, which);
        // The first directory that fails ends the loop; those made before it stay.
        if (dir.is_err()) throw HomeError(dir.error().message);
    }
}

EmptyPath::EmptyPath() : env_("PATH", path_text(dir_.path()).value()) {}

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(getpid());
}

// The values are joined in without escaping, so id and state must hold no quotes or backslashes,
// and pid_json must be JSON already.
std::string perch_record_text(const std::string& id, const std::string& state,
                              const std::string& pid_json,
                              std::optional<std::uint32_t> parent_pid) {
    std::string text = R"({"zib_id":")" + id +
                       R"(","started":"2026-01-01T00:00:00Z","mode":"m","pid":)" + pid_json +
                       R"(,"session_id":"s","state":")" + state + "\"";
    if (parent_pid) text += ",\"parent_pid\":" + std::to_string(*parent_pid);
    return text + "}";
}

// The dir must not end in a separator: filename() would be empty then, and so would the id.
void write_perch_record(const fs::path& dir, const std::string& state, const std::string& pid_json,
                        std::optional<std::uint32_t> parent_pid) {
    write_file(dir / "info.json",
               perch_record_text(dir.filename().string(), state, pid_json, parent_pid));
}

void write_identified_record(const fs::path& dir, const std::string& state, RecordedPid own,
                             std::optional<RecordedPid> parent) {
    std::string text = perch_record_text(dir.filename().string(), state, std::to_string(own.pid),
                                         parent ? std::optional(parent->pid) : std::nullopt);
    // Removed so that more members can follow, and put back at the write. With own 7 started 100
    // and parent 5 started 90, the text ends in
    // "parent_pid":5,"pid_started":100,"parent_pid_started":90}.
    text.pop_back();  // the closing brace
    if (own.started) text += ",\"pid_started\":" + std::to_string(*own.started);
    if (parent && parent->started) {
        text += ",\"parent_pid_started\":" + std::to_string(*parent->started);
    }
    write_file(dir / "info.json", text + "}");
}

void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\n" as it is; text mode on Windows would write "\r\n".
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string original_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "";
}

// Nothing can be escaped inside single quotes, so each quote closes the text, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A newline at the end adds no empty line: "a\nb\n" and "a\nb" both give two. A carriage return
// stays on its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_letter_or_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_message_id(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_hex_digit(c); });
}

std::string masked_ids(std::string_view text, std::vector<std::string>* ids) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // A hex digit after a letter or digit starts no run, so the tail of a longer word is
        // copied character by character.
        const bool starts_run =
            is_hex_digit(text[i]) && (i == 0 || !is_letter_or_digit(text[i - 1]));
        if (!starts_run) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_hex_digit(text[end])) ++end;
        const std::string_view run = text.substr(i, end - i);
        // The run must also end at a boundary: "deadbeefcafe" has 12 digits and is masked, while
        // "deadbeefcafes" stays because of the "s".
        const bool whole = end == text.size() || !is_letter_or_digit(text[end]);
        if (whole && run.size() == 32) {
            out.append(kIdMark);
            if (ids) ids->emplace_back(run);
        } else if (whole && run.size() == 12) {
            out.append(kShortIdMark);
        } else {
            out.append(run);
        }
        i = end;
    }
    return out;
}

}  // namespace zib::test
