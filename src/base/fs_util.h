#pragma once
// Small file-system helpers that never throw: every failure becomes an empty
// answer, false, an error or silence, as the callers need.

#include <cstddef>
#include <cstdint>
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
// ("is a directory", "not below the root", ...). The files they make are
// private to the user: mode 0600 on POSIX (never more, whatever the umask);
// on Windows they take the access list their directory passes on.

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
// after, written now: its last write time is the time of the call even when
// it was empty already, so that a watcher of the file (or of its directory)
// sees every call as a change.
Result<Unit, Error> write_empty_file_below(const std::filesystem::path& root,
                                           const std::filesystem::path& target);

// Replaces the target with a regular file holding the bytes: they are written
// to a temporary file beside it and flushed to disk, which is then renamed
// over the target (a link there is replaced, not written through). On
// failure the target is as it was.
Result<Unit, Error> replace_file_below(const std::filesystem::path& root,
                                       const std::filesystem::path& target, std::string_view bytes);

// Whether plain_dir_below only looks or also makes what is missing.
enum class DirWalk { Look, Make };

// Why the way from a root to a directory below it stops: the first part that
// is missing (when only looking), a link, something other than a directory,
// or that could not be opened or made.
struct DirBlock {
    enum class Kind { Missing, Link, NotDirectory, Failed };
    Kind kind = Kind::Failed;
    // The root joined with the parts up to the one that stops the way.
    std::filesystem::path at;
    // For people: what is there ("a symbolic link", "not a directory"), or
    // the system's reason for the call that failed.
    std::string reason;
};

// Walks from the root to the target, part by part, never through a link:
// true when the target is a plain directory that this call made, false when
// it was there already; otherwise the part that stops the way. With Make,
// every missing part is made, private to the user: mode 0700 on POSIX
// (never more, whatever the umask); on Windows an access list that lets in only the user, the
// system and the administrators (and lets the directory's own children
// inherit it). Another process making the same part at the same moment is
// no failure. (Looking is a check, not a guard: the tree may change right
// after.)
Result<bool, DirBlock> plain_dir_below(const std::filesystem::path& root,
                                       const std::filesystem::path& target, DirWalk walk);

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
// and it, as create_directories_below does (private to the user, as plain_dir_below makes them),
// and holds it. Nothing when that fails (a link or something else than a directory on the way), or
// when a rename kept hold of it for more than a second.
std::optional<DirHold> make_and_hold_dir_below(const std::filesystem::path& root,
                                               const std::filesystem::path& target);

// plain_dir_below with Make: true when the target is a plain directory after.
bool create_directories_below(const std::filesystem::path& root,
                              const std::filesystem::path& target);

// A file kept open: a descriptor on POSIX systems, a HANDLE on Windows.
#ifdef _WIN32
using UniqueFile = UniqueHandle;
#else
using UniqueFile = UniqueFd;
#endif

// How open_file_below opens a file.
enum class FileOpen {
    // An existing file, for reading; others may go on reading and writing it.
    Read,
    // For reading and writing, made when missing. While it is open, others
    // may read it but not write, rename or delete it (Windows; POSIX systems
    // have no such sharing rules).
    WriteAlone,
};

// The regular file at the target, opened as `how` says and kept open by the
// caller. A link, a directory, a FIFO, a socket or a device there is refused
// (an error), never opened through or replaced.
Result<UniqueFile, Error> open_file_below(const std::filesystem::path& root,
                                          const std::filesystem::path& target, FileOpen how);

// plain_dir_below with Look: true when the target and every part between the
// root and it are directories, none of them a link.
bool is_plain_dir_below(const std::filesystem::path& root, const std::filesystem::path& target);

// ---- Privacy of what the user keeps ---------------------------------------
//
// The entries below take a root and a target as the operations above, and
// also accept the root itself as the target (then looked at as named, links
// on its way followed).

// Makes the directory at the path, private to the user as plain_dir_below
// makes its parts, its parent already there (a link on the way to it is
// followed: the path is the user's own choice). The root of a tree the
// user keeps (on Windows its access list is protected: nothing of the
// parent's passes on to it). True when made now, false when something was
// at the path already (left as it is).
Result<bool, Error> make_private_dir(const std::filesystem::path& p);

// Makes an empty regular file at the path, private to the user (mode 0600
// on POSIX; the access list of plain_dir_below's directories on Windows),
// unless something is there already, which is left as it is (a link at the
// path is not followed). So a program that fills the file afterwards, a
// database engine, keeps it private.
Result<Unit, Error> create_private_file(const std::filesystem::path& p);

// Who besides the user can reach the directory or regular file at the
// target (a link there is refused, never followed): nothing when only the
// user can (on Windows, the system and the administrators also); otherwise
// a short text for people saying who else can: on POSIX the mode, any bit
// of group or others set ("0755"); on Windows the accounts that the access
// list lets in ("Everyone, Users").
Result<std::optional<std::string>, Error> others_access_below(const std::filesystem::path& root,
                                                              const std::filesystem::path& target);

// Takes away every access of others than the user from the directory or
// regular file at the target, never through a link: on POSIX the group and
// other bits of its mode; on Windows its access list becomes the private
// one, protected from what its parent would pass on.
Result<Unit, Error> make_private_below(const std::filesystem::path& root,
                                       const std::filesystem::path& target);

// The parts of target below root, one component each: nothing when target is
// root itself, is not lexically inside it, or has an empty, "." or ".." part
// below it. The common first step of the operations above.
std::optional<std::vector<std::filesystem::path>> relative_parts_below(
    const std::filesystem::path& root, const std::filesystem::path& target);

// True when the target is the root itself, lexically (empty parts, from
// repeated or trailing separators, aside).
bool is_root_itself(const std::filesystem::path& root, const std::filesystem::path& target);

// True when something is at the path and it is a symbolic link (a reparse
// point on Windows); the link is not followed.
bool is_link(const std::filesystem::path& p);

// True when anything (file, directory, link, even a dangling one) is there.
bool path_exists(const std::filesystem::path& p);

// True when nothing is at the path, or a regular file that is not a link.
// Databases are opened only then: a FIFO would block the open, a link would
// carry writes elsewhere.
bool is_regular_or_absent(const std::filesystem::path& p);

// Which file is at a path (a link itself, not what it names): two looks
// give the same identity only while the path names the same file, so a file
// moved aside and another made in its place differ. Nothing when nothing is
// there or the system cannot tell.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& p);

// How a file looks from outside, to tell whether it was written since it
// was last looked at: its size and its last write time to the finest the
// system keeps (nanoseconds since the UNIX epoch; the standard library's
// clock of file times counts whole seconds on some systems). Nothing when
// nothing is there or the system cannot tell.
struct FileLook {
    std::uint64_t size = 0;
    std::int64_t written_ns = 0;
    friend bool operator==(const FileLook&, const FileLook&) = default;
};
std::optional<FileLook> file_look(const std::filesystem::path& p);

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
