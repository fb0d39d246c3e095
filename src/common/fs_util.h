#pragma once
// Small file-system helpers that never throw: every failure becomes an empty
// answer, false or silence, as the callers need.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zib {

// The whole file as bytes; nothing when it cannot be read (missing, a
// directory, unreadable, or vanished during the read).
std::optional<std::string> read_file_bytes(const std::filesystem::path& p);

// Writes an empty file, replacing any existing one. True on success.
bool write_empty_file(const std::filesystem::path& p);

// Writes the bytes to the file, replacing it. True on success.
bool write_file_bytes(const std::filesystem::path& p, const std::string& bytes);

// True when anything (file, directory, link, even a dangling one) is there.
bool path_exists(const std::filesystem::path& p);

// True when the path is a directory, following symbolic links.
bool is_dir(const std::filesystem::path& p);

// The entries of a directory in the order the platform lists them; nothing
// when the listing cannot be opened. Entries that cannot be read are skipped.
std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir);

// Deletes one file (or a symbolic link itself); failures are ignored.
void remove_file_quiet(const std::filesystem::path& p);

// Deletes a directory tree; a symbolic link is removed itself, its target is
// never followed. True when nothing is left at the path.
bool remove_tree_quiet(const std::filesystem::path& p);

// Creates a directory with all missing ancestors; true when it exists after.
bool create_directories_quiet(const std::filesystem::path& p);

// Every directory in a perch position under the zibery, in listing order:
// each top-level directory, followed by the directories inside its "nested"
// subdirectory (one level only). Empty when the zibery cannot be listed.
std::vector<std::filesystem::path> perch_position_dirs(const std::filesystem::path& zibery);

// The final component of a path as UTF-8 text, invalid parts replaced by
// U+FFFD; the empty text when the path has no final component.
std::string final_name_lossy(const std::filesystem::path& p);

// The final component as UTF-8 text; nothing when it is not valid text.
std::optional<std::string> final_name_text(const std::filesystem::path& p);

}  // namespace zib
