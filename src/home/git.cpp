// The git runner's platform-free half: the error texts, the classification
// of a finished child into results, and the machine name.

#include "home/git.h"

#include "base/subprocess.h"
#include "base/utf8.h"

namespace zib {
namespace {

std::string lossy_trimmed(const std::string& bytes) {
    return std::string(trim_white_space(utf8_lossy(bytes)));
}

// A directory as one argument for "-C": its bytes unchanged on POSIX, its
// UTF-8 form on Windows (the platform layer converts back to UTF-16).
std::string dir_argument(const std::filesystem::path& dir) {
#ifdef _WIN32
    return path_display(dir);
#else
    return dir.native();
#endif
}

}  // namespace

std::string GitError::text() const {
    switch (kind) {
        case Kind::SpawnFailed:
            return "git: spawn failed (binary missing?)";
        case Kind::TimedOut:
            return "git: timed out";
        case Kind::NonzeroExit:
            // The payload is lossily decoded already, so trimming is safe.
            return "git: nonzero exit: " + std::string(trim_white_space(payload));
        case Kind::Io:
            return "git: io error: " + payload;
    }
    return {};
}

Result<std::string, GitError> run_git(const std::vector<std::string>& args,
                                      const std::optional<std::string>& input,
                                      std::chrono::milliseconds timeout) {
    detail::ChildRequest request;
    request.program = "git";
    request.args = args;
    request.input = input;
    request.capture_stderr = true;
    request.timeout = timeout;
    detail::ChildResult child = detail::run_child(request);

    if (!child.started) return GitError{GitError::Kind::SpawnFailed, {}};
    if (child.io_error) return GitError{GitError::Kind::Io, *child.io_error};
    if (child.timed_out) return GitError{GitError::Kind::TimedOut, {}};
    if (child.exit_code == 0) return lossy_trimmed(child.out);
    return GitError{GitError::Kind::NonzeroExit, utf8_lossy(child.err)};
}

std::optional<std::string> git_output_in(const std::filesystem::path& dir,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) {
    detail::ChildRequest request;
    request.program = "git";
    request.args.reserve(args.size() + 2);
    request.args.emplace_back("-C");
    request.args.push_back(dir_argument(dir));
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.capture_stderr = false;
    request.timeout = timeout;
    detail::ChildResult child = detail::run_child(request);

    // A call the watchdog ended gives nothing, even when git itself had
    // exited with 0 (something it started kept the output open, or it
    // finished just at the deadline): its output may have been cut short.
    if (!child.started || child.io_error || child.timed_out || child.exit_code != 0)
        return std::nullopt;
    if (!is_valid_utf8(child.out)) return std::nullopt;
    return std::string(trim_white_space(child.out));
}

std::optional<std::string> git_output_in_default(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& args) {
    return git_output_in(dir, args, GIT_DEFAULT_TIMEOUT);
}

std::string local_hostname(const std::optional<std::string>& computer_name) {
    if (computer_name && !computer_name->empty()) return *computer_name;

    detail::ChildRequest request;
    request.program = "hostname";
    request.capture_stderr = false;
    detail::ChildResult child = detail::run_child(request);
    if (child.started && !child.io_error && child.exit_code == 0) {
        std::string name = lossy_trimmed(child.out);
        if (!name.empty()) return name;
    }
    return "unknown";
}

}  // namespace zib
