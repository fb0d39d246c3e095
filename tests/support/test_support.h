#pragma once
// Helpers for tests: temporary directories, scoped environment variables and
// a temporary qrv home. Tests never touch the real home directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/operation.h"
#include "home/layout.h"

namespace zib::test {

// A fresh directory under the system temporary directory, private to the
// user (as zib makes its home), removed with everything in it when the
// object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores the
// previous state when the object goes.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
#ifdef _WIN32
    // Kept as UTF-16, so that any value is restored exactly.
    std::optional<std::wstring> old_wide_;
#else
    std::optional<std::string> old_;
#endif
};

// A temporary directory made the qrv home: handed to the code under test
// as a Home, and through QRV_HOME to the zib program a test runs, as users
// set it.
class TempHome {
  public:
    TempHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    zib::Home home() const { return zib::Home{root()}; }
    std::filesystem::path zibery() const { return root() / "zibery"; }
    // A context working in this home, with nothing else set.
    zib::Context context() const;
    // The command line's context (notices on standard error, the process's
    // environment), working in this home.
    zib::Context command_line_context() const;

  private:
    TempDir dir_;
    ScopedEnv env_;
};

// Makes the home at root (when missing) and its five directories (zibery,
// psyches/tracked, pulses, status, logs_latest) as zib makes them: private
// to the user, never through a link. Throws HomeError when one cannot be
// made.
void make_home_layout(const std::filesystem::path& root);

// An empty directory as the whole PATH for the object's lifetime: no
// program, git included, can be found.
class EmptyPath {
  public:
    EmptyPath();
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

void set_env(const std::string& name, const std::optional<std::string>& value);

// The pid of this process: one that is surely alive.
std::uint32_t own_pid();

// A pid beyond any system's range: no process has it.
inline constexpr const char* kNoSuchPid = "999999999";

// The text of a valid perch record with the id and state, a fixed start
// time, mode "m" and session "s". pid_json is the JSON text of the "pid"
// member: a number, or a quoted text (which counts alive).
std::string perch_record_text(const std::string& id, const std::string& state,
                              const std::string& pid_json = kNoSuchPid,
                              std::optional<std::uint32_t> parent_pid = std::nullopt);

// Writes that record as dir/info.json (dir created when missing), its id the
// directory's name.
void write_perch_record(const std::filesystem::path& dir, const std::string& state,
                        const std::string& pid_json = kNoSuchPid,
                        std::optional<std::uint32_t> parent_pid = std::nullopt);

// A process a record names by its pid and, as zib perch records it, its
// start time (process_start_time); nothing for a record of another tool.
struct RecordedPid {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> started;
};

// Writes dir/info.json (dir created when missing): a valid record as
// write_perch_record writes it, its pid with "pid_started" when given and
// its parent pid with "parent_pid_started" when given.
void write_identified_record(const std::filesystem::path& dir, const std::string& state,
                             RecordedPid own, std::optional<RecordedPid> parent = std::nullopt);

// The current PATH, or the empty text.
std::string original_path();
// The text in single quotes for a POSIX shell script.
std::string shell_quote(const std::string& text);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Message ids in what a command prints. Every message sent or queued gets a
// new random id: 32 lower-case hex digits in a record, its first 12 in a
// line for people. A test compares everything else exactly, and each id by
// its shape, by comparing the text with its ids masked.
inline constexpr std::string_view kIdMark = "<id>";
inline constexpr std::string_view kShortIdMark = "<short id>";

// True for exactly 32 lower-case hex digits.
bool is_message_id(std::string_view text);

// The text with each run of exactly 32 lower-case hex digits replaced by
// kIdMark and each of exactly 12 by kShortIdMark; a run of another length,
// or one that a letter or digit touches, stays as it is. The full ids
// replaced go to `ids` in order, when given.
std::string masked_ids(std::string_view text, std::vector<std::string>* ids = nullptr);

// Whole-file helpers for fixtures.
void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);

}  // namespace zib::test
