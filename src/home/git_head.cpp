#include "home/git_head.h"

#include <string_view>
#include <system_error>

#include "base/fs_util.h"
#include "base/utf8.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A ".git" file and a HEAD are one line each.
constexpr std::size_t kMaxGitFileBytes = 4096;
// The ancestors looked at for a ".git", the directory itself included.
constexpr int kMaxLevels = 256;

// The file's one line, trimmed, when it is a small regular file (not a link)
// holding valid text.
std::optional<std::string> git_file_line(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    const auto bytes = read_file_bytes(path, kMaxGitFileBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(trim_white_space(*bytes));
}

// The git directory of the working tree holding dir: its ".git" directory,
// or the directory its ".git" file names.
std::optional<fs::path> git_dir_of(const fs::path& dir) {
    fs::path level = dir;
    for (int i = 0; i < kMaxLevels && !level.empty(); ++i) {
        const fs::path dot_git = level / ".git";
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(dot_git, ec);
        if (fs::is_directory(status)) return dot_git;
        if (fs::is_regular_file(status)) {
            const auto line = git_file_line(dot_git);
            constexpr std::string_view kPrefix = "gitdir:";
            if (!line || !line->starts_with(kPrefix)) return std::nullopt;
            const std::string_view named =
                trim_white_space(std::string_view(*line).substr(kPrefix.size()));
            if (named.empty()) return std::nullopt;
            const fs::path target = path_from_utf8(named);
            return target.is_absolute() ? target : level / target;
        }
        // Something else named ".git" (a link among them) ends the search.
        if (fs::exists(status)) return std::nullopt;
        const fs::path parent = level.parent_path();
        if (parent == level) break;
        level = parent;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> checked_out_branch(const fs::path& dir) {
    const auto git_dir = git_dir_of(dir);
    if (!git_dir) return std::nullopt;
    const auto head = git_file_line(*git_dir / "HEAD");
    constexpr std::string_view kRef = "ref:";
    if (!head || !head->starts_with(kRef)) return std::nullopt;
    std::string_view ref = trim_white_space(std::string_view(*head).substr(kRef.size()));
    constexpr std::string_view kBranches = "refs/heads/";
    if (ref.starts_with(kBranches)) ref.remove_prefix(kBranches.size());
    if (ref.empty()) return std::nullopt;
    return std::string(ref);
}

}  // namespace zib
