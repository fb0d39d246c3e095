#pragma once
// Small file-system helpers that never throw: every failure becomes an empty
// answer, false, an error or silence, as the callers need.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_handle.h"

namespace zib {

// The largest record, settings file, session cache or pid file read; a
// real one is a few hundred bytes.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// The whole file as bytes; nothing when it cannot be read (missing,
// unreadable, vanished during the read) or when it is not a regular file of
// at most max_bytes (a link is followed). A FIFO, socket, device or
// directory is refused at once: the read never blocks and never grows past
// the cap.
std::optional<std::string> read_file_bytes(const std::filesystem::path& p,
                                           std::size_t max_bytes = kMaxRecordBytes);

// ---- Changes inside a tree that other programs write ----------------------
//
// Each operation below takes a root (a directory the caller trusts, such as
// the zibery or the status directory, found as the home layout names it, links
// and all) and a target path lexically inside it (root / relative parts; no
// "." or ".." parts). Below the root nothing is ever followed: a symbolic
// link (a reparse point or junction on Windows) on the way from the root to
// the target makes the operation refuse (false, or an error) without touching
// anything; inside a tree being deleted a link is removed itself, never
// followed. So no write or delete can reach a file whose real place is
// outside the root. A target equal to the root, or not inside it, is refused.
// Nothing throws. The writers say why they failed: the system's reason for
// the call that failed, or a short plain one for a refusal of their own
// ("is a directory", "not below the root", ...).

// Deletes the target with everything in it. A link at the target is removed
// itself; a plain file is deleted. True when nothing is left at the target.
bool remove_tree_below(const std::filesystem::path& root, const std::filesystem::path& target);

// Deletes one entry that is not a directory (a file, a FIFO, a link itself).
// A real directory at the target is left alone (false). True when nothing is
// left at the target (also when nothing was there).
bool remove_file_below(const std::filesystem::path& root, const std::filesystem::path& target);

// Makes the target an empty regular file. An existing regular file is
// truncated; a link, FIFO, socket or device there is removed first and a
// fresh file created in its place, never written through; a directory there
// is left alone (an error). Succeeds when an empty regular file is there
// after.
Result<Unit, Error> write_empty_file_below(const std::filesystem::path& root,
                                           const std::filesystem::path& target);

// Replaces the target with a regular file holding the bytes: they are written
// to a temporary file beside it and flushed to disk, which is then renamed
// over the target (a link there is replaced, not written through). On
// failure the target is as it was.
Result<Unit, Error> replace_file_below(const std::filesystem::path& root,
                                       const std::filesystem::path& target, std::string_view bytes);

// Renames the directory at `from` to `to`, both below the root (the parent
// of `to` must be there). Refused, touching nothing, when `from` is not a
// plain directory (a link is never moved through, nor followed), when
// something is at `to` already, when a link is on the way to either, or
// while the directory is held (DirHold). On Windows it fails while a file
// inside the directory is open.
Result<Unit, Error> rename_dir_below(const std::filesystem::path& root,
                                     const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// A hold on a directory against rename_dir_below: while it lasts, the
// directory stays at the path it was found at. A program that opens files
// of one directory by their paths, one after another, and removes them by
// their paths when done (a database engine with the files it keeps beside
// a database), holds the directory meanwhile, so that all of them are files
// of the same directory. On POSIX systems a shared lock on the directory;
// on Windows a handle to it that does not share deletion (which a rename
// needs).
class DirHold {
  public:
    DirHold(DirHold&&) noexcept = default;
    DirHold& operator=(DirHold&&) noexcept = default;
    DirHold(const DirHold&) = delete;
    DirHold& operator=(const DirHold&) = delete;
    ~DirHold() = default;

  private:
    friend std::optional<DirHold> make_and_hold_dir_below(const std::filesystem::path& root,
                                                          const std::filesystem::path& target);
    friend Result<Unit, Error> write_empty_file_in(const DirHold& dir, std::string_view name);
#ifdef _WIN32
    DirHold(UniqueHandle handle, std::filesystem::path root, std::filesystem::path target)
        : handle_(std::move(handle)), root_(std::move(root)), target_(std::move(target)) {}
    UniqueHandle handle_;
    std::filesystem::path root_;
    std::filesystem::path target_;
#else
    explicit DirHold(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
#endif
};

// write_empty_file_below for the entry `name` (one plain name) of a held
// directory, which is reached through no link, without walking to it again.
Result<Unit, Error> write_empty_file_in(const DirHold& dir, std::string_view name);

// Makes the target directory and every missing directory between the root
// and it, as create_directories_below does, and holds it. Nothing when that
// fails (a link or something else than a directory on the way), or when a
// rename kept hold of it for more than a second.
std::optional<DirHold> make_and_hold_dir_below(const std::filesystem::path& root,
                                               const std::filesystem::path& target);

// Creates the target directory and every missing directory between the root
// and it. False when an existing part is a link or not a directory, or when
// creation fails; true when the target is a plain directory after.
bool create_directories_below(const std::filesystem::path& root,
                              const std::filesystem::path& target);

// True when the target and every part between the root and it are
// directories, none of them a link. (A check, not a guard: the tree may
// change right after.)
bool is_plain_dir_below(const std::filesystem::path& root, const std::filesystem::path& target);

// The parts of target below root, one component each: nothing when target is
// root itself, is not lexically inside it, or has an empty, "." or ".." part
// below it. The common first step of the operations above.
std::optional<std::vector<std::filesystem::path>> relative_parts_below(
    const std::filesystem::path& root, const std::filesystem::path& target);

// True when something is at the path and it is a symbolic link (a reparse
// point on Windows); the link is not followed.
bool is_link(const std::filesystem::path& p);

// True when anything (file, directory, link, even a dangling one) is there.
bool path_exists(const std::filesystem::path& p);

// True when nothing is at the path, or a regular file that is not a link.
// Databases are opened only then: a FIFO would block the open, a link would
// carry writes elsewhere.
bool is_regular_or_absent(const std::filesystem::path& p);

// True when the path is a directory, following symbolic links.
bool is_dir(const std::filesystem::path& p);

// The entries of a directory in the order the platform lists them; nothing
// when the listing cannot be opened. Entries that cannot be read are skipped.
std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir);

// The final component of a path as UTF-8 text, invalid parts replaced by
// U+FFFD; the empty text when the path has no final component.
std::string final_name_lossy(const std::filesystem::path& p);

// The final component as UTF-8 text; nothing when it is not valid text.
std::optional<std::string> final_name_text(const std::filesystem::path& p);

}  // namespace zib
