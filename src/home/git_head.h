#pragma once
// The branch checked out in a working tree, read from the files git keeps
// there, without running git: the ".git" directory of the tree (or of the
// nearest directory above it that has one), or the directory a ".git" file
// names ("gitdir: <path>", as in a linked worktree or a submodule), and its
// HEAD. Only small regular files are read; a ".git" or HEAD that is a link
// is not followed.

#include <filesystem>
#include <optional>
#include <string>

namespace zib {

// The branch HEAD names ("ref: refs/heads/<branch>"): its name; the ref
// itself for a ref outside refs/heads. Nothing when the directory is in no
// working tree, when HEAD cannot be read or is not valid text, and when HEAD
// is detached (a commit, not a branch).
std::optional<std::string> checked_out_branch(const std::filesystem::path& dir);

}  // namespace zib
