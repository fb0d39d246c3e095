/*
 * Answers simple questions about paths, and holds the purely lexical check of where a target lies
 * under a root. That check compares components without touching the disk, so links are left to the
 * platform code, which runs it before walking the tree. Two wrappers reduce that walk's result to
 * a bool.
 */
#include "base/fs_util.h"

#include "base/utf8.h"

namespace zib {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
    std::error_code ec;
    // A failed look, such as a denied parent, also counts as not there.
    return fs::exists(fs::symlink_status(p, ec));
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::optional<std::vector<fs::path>> list_directory(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An empty directory gives an empty list instead.
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

std::optional<std::vector<fs::path>> relative_parts_below(const fs::path& root,
                                                          const fs::path& target) {
    // Empty components come from trailing separators; they name nothing.
    auto root_it = root.begin();
    auto target_it = target.begin();
    const auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
        while (it != end && it->empty()) ++it;
    };
    for (;;) {
        skip_empty(root_it, root.end());
        skip_empty(target_it, target.end());
        if (root_it == root.end()) break;
        // Whole components are compared, so /a/bc is not below /a/b.
        if (target_it == target.end() || *root_it != *target_it) return std::nullopt;
        ++root_it;
        ++target_it;
    }
    std::vector<fs::path> parts;
    for (; target_it != target.end(); ++target_it) {
        if (target_it->empty()) continue;
        // A ".." here could climb back out of the root.
        if (*target_it == "." || *target_it == "..") return std::nullopt;
        parts.push_back(*target_it);
    }
    // Callers may take back() of the result unchecked.
    if (parts.empty()) return std::nullopt;
    return parts;
}

bool is_root_itself(const fs::path& root, const fs::path& target) {
    // One part added to the target is one part below the root only when
    // the target is the root.
    const auto parts = relative_parts_below(root, target / "x");
    // With root /a, target /a/b gives b and x: false.
    return parts && parts->size() == 1;
}

bool create_directories_below(const fs::path& root, const fs::path& target) {
    // Success holding false, already there, counts too.
    return plain_dir_below(root, target, DirWalk::Make).is_ok();
}

bool is_plain_dir_below(const fs::path& root, const fs::path& target) {
    return plain_dir_below(root, target, DirWalk::Look).is_ok();
}

std::string final_name_lossy(const fs::path& p) {
    // "a/b/" has an empty filename.
    return path_display(p.filename());
}

std::optional<std::string> final_name_text(const fs::path& p) {
    return path_text(p.filename());
}

}  // namespace zib
