// The link-safe file operations on POSIX: every step below the root is taken
// relative to an open directory with O_NOFOLLOW, so a link put in place at any
// moment, even between two steps, is never followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/unique_handle.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A deleted tree deeper than this is left partly in place rather than
// holding a descriptor per level without bound.
constexpr int kMaxTreeDepth = 256;

Error os_error(int code) {
    return Error{std::generic_category().message(code), ErrorCode::Io};
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openat_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A directory below an open one, never through a link.
UniqueFd open_subdir(int dir, const std::string& name) {
    return UniqueFd(
        openat_retrying(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory that holds the target's last part, opened by walking from the
// root without following any link; the last part's name beside it.
struct Parent {
    UniqueFd dir;
    std::string name;
};

Result<Parent, Error> open_parent(const fs::path& root, const fs::path& target) {
    const auto parts = relative_parts_below(root, target);
    if (!parts) return Error{"not below the root", ErrorCode::Refused};
    UniqueFd dir(open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return os_error(errno);
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        UniqueFd next = open_subdir(dir.get(), (*parts)[i].native());
        if (!next.valid()) {
            // O_NOFOLLOW refuses a link with ELOOP, whose text speaks of loops.
            const int error = errno;
            if (error == ELOOP) return Error{"a link is on the way", ErrorCode::Refused};
            return os_error(error);
        }
        dir = std::move(next);
    }
    return Parent{std::move(dir), parts->back().native()};
}

// What is at name in dir, the link itself when it is one; nothing when
// nothing is there (or it cannot be looked at).
std::optional<struct stat> stat_entry(int dir, const std::string& name, bool& missing) {
    struct stat st {};
    missing = false;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    missing = errno == ENOENT;
    return std::nullopt;
}

bool unlink_entry(int dir, const std::string& name, int flags) {
    return ::unlinkat(dir, name.c_str(), flags) == 0 || errno == ENOENT;
}

std::vector<std::string> entry_names(int dir) {
    std::vector<std::string> names;
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

bool remove_tree_at(int parent, const std::string& name, int depth) {
    bool missing = false;
    const auto st = stat_entry(parent, name, missing);
    if (!st) return missing;
    if (!S_ISDIR(st->st_mode)) return unlink_entry(parent, name, 0);
    if (depth >= kMaxTreeDepth) return false;
    {
        const UniqueFd dir = open_subdir(parent, name);
        // Swapped for something else since the look: that is removed by the
        // final unlink, or the delete fails.
        if (dir.valid()) {
            for (const std::string& child : entry_names(dir.get())) {
                (void)remove_tree_at(dir.get(), child, depth + 1);
            }
        }
    }
    if (unlink_entry(parent, name, AT_REMOVEDIR)) return true;
    // Replaced by a link or a file meanwhile: that goes too.
    if (errno == ENOTDIR) return unlink_entry(parent, name, 0);
    return false;
}

// The target directory, made with every missing one between the root and
// it, open, beside the directory that holds it and its name there.
struct MadeDir {
    UniqueFd parent;
    UniqueFd dir;
    std::string name;
};

std::optional<MadeDir> walk_making_dirs(const fs::path& root, const fs::path& target) {
    const auto parts = relative_parts_below(root, target);
    if (!parts) return std::nullopt;
    MadeDir made;
    made.dir = UniqueFd(open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!made.dir.valid()) return std::nullopt;
    for (const fs::path& part : *parts) {
        UniqueFd next = open_subdir(made.dir.get(), part.native());
        if (!next.valid() && errno == ENOENT) {
            // Another process may make it at the same moment; that is fine.
            if (::mkdirat(made.dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
                return std::nullopt;
            }
            next = open_subdir(made.dir.get(), part.native());
        }
        if (!next.valid()) return std::nullopt;
        made.parent = std::move(made.dir);
        made.dir = std::move(next);
        made.name = part.native();
    }
    return made;
}

// How long make_and_hold_dir_below waits for a rename that holds the
// directory.
constexpr std::chrono::milliseconds kHoldWait{1000};

// Takes a lock of the kind (LOCK_SH, LOCK_EX) on an open directory without
// waiting: false while another holder's lock is in the way. Where the file
// system has no such locks, nothing is in the way.
bool lock_dir(int dir, int kind) {
    for (;;) {
        if (::flock(dir, kind | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK;
    }
}

// True when the open directory is what is at name in parent (not moved away
// or replaced since it was opened).
bool is_entry(int parent, const std::string& name, int dir) {
    struct stat at {};
    struct stat held {};
    return ::fstatat(parent, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(dir, &held) == 0 && at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// A name beside the target that no other writer picks: the process, the
// thread and the time make it unique enough, and O_EXCL makes sure.
std::string temporary_name(const std::string& name, int attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(thread) + "-" +
           std::to_string(now) + "-" + std::to_string(attempt);
}

// Writes all the bytes; 0, or the errno of the write that failed.
int write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The regular file at name in dir, opened with the access flags (and
// O_CREAT when given); never through a link, and refused when what is
// there is not a regular file.
Result<UniqueFd, Error> open_regular_at(int dir, const std::string& name, int flags) {
    UniqueFd fd(openat_retrying(dir, name.c_str(),
                                flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        // ELOOP: a link put there by another writer since the look.
        const int error = errno;
        if (error == ELOOP) return Error{"is a link", ErrorCode::Refused};
        return os_error(error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file", ErrorCode::Refused};
    return fd;
}
Result<Unit, Error> write_empty_file_at(int dir, const std::string& name);

}  // namespace

std::optional<std::string> read_file_bytes(const fs::path& p, std::size_t max_bytes) {
    // Looked at before opening, so that no FIFO or device is ever opened;
    // looked at again on the open file, which may have been swapped since.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const UniqueFd fd(open_retrying(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // A file that grows while it is read is still held to the cap.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool remove_tree_below(const fs::path& root, const fs::path& target) {
    const auto parent = open_parent(root, target);
    if (!parent) return false;
    return remove_tree_at(parent.value().dir.get(), parent.value().name, 0);
}

bool remove_file_below(const fs::path& root, const fs::path& target) {
    const auto parent = open_parent(root, target);
    if (!parent) return false;
    const int dir = parent.value().dir.get();
    const std::string& name = parent.value().name;
    bool missing = false;
    const auto st = stat_entry(dir, name, missing);
    if (!st) return missing;
    if (S_ISDIR(st->st_mode)) return false;
    return unlink_entry(dir, name, 0);
}

Result<Unit, Error> write_empty_file_below(const fs::path& root, const fs::path& target) {
    auto parent = open_parent(root, target);
    if (!parent) return std::move(parent).error();
    return write_empty_file_at(parent.value().dir.get(), parent.value().name);
}

Result<Unit, Error> write_empty_file_in(const DirHold& dir, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return Error{"not a plain name", ErrorCode::Invalid};
    }
    return write_empty_file_at(dir.fd_.get(), std::string(name));
}

namespace {

Result<Unit, Error> write_empty_file_at(int dir, const std::string& name) {
    bool missing = false;
    if (const auto st = stat_entry(dir, name, missing)) {
        if (S_ISDIR(st->st_mode)) return Error{"is a directory", ErrorCode::Refused};
        // A link, FIFO, socket or device is replaced, never opened.
        if (!S_ISREG(st->st_mode) && !unlink_entry(dir, name, 0)) return os_error(errno);
    }
    auto fd = open_regular_at(dir, name, O_WRONLY | O_CREAT);
    if (!fd) return std::move(fd).error();
    struct stat st {};
    if (::fstat(fd.value().get(), &st) != 0) return os_error(errno);
    if (st.st_size != 0) {
        if (::ftruncate(fd.value().get(), 0) != 0) return os_error(errno);
    } else if (::futimens(fd.value().get(), nullptr) != 0) {
        // Already empty: written now all the same.
        return os_error(errno);
    }
    return Unit{};
}

}  // namespace

Result<Unit, Error> replace_file_below(const fs::path& root, const fs::path& target,
                                       std::string_view bytes) {
    auto parent = open_parent(root, target);
    if (!parent) return std::move(parent).error();
    const int dir = parent.value().dir.get();
    const std::string& name = parent.value().name;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string temporary = temporary_name(name, attempt);
        const UniqueFd fd(openat_retrying(
            dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            const int error = errno;
            if (error == EEXIST) continue;
            return os_error(error);
        }
        // On disk before it takes the name: a crash leaves the old file or
        // the whole new one.
        int error = write_all_fd(fd.get(), bytes);
        if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
        if (error == 0 && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) error = errno;
        if (error == 0) return Unit{};
        (void)::unlinkat(dir, temporary.c_str(), 0);
        return os_error(error);
    }
    return Error{"no free temporary name beside it", ErrorCode::Io};
}

Result<UniqueFile, Error> open_file_below(const fs::path& root, const fs::path& target,
                                          FileOpen how) {
    auto parent = open_parent(root, target);
    if (!parent) return std::move(parent).error();
    const int dir = parent.value().dir.get();
    const std::string& name = parent.value().name;
    bool missing = false;
    // Looked at before opening, so that no FIFO or device is ever opened.
    if (const auto st = stat_entry(dir, name, missing); st && !S_ISREG(st->st_mode)) {
        return Error{S_ISLNK(st->st_mode) ? "is a link" : "not a regular file", ErrorCode::Refused};
    }
    return open_regular_at(dir, name, how == FileOpen::WriteAlone ? O_RDWR | O_CREAT : O_RDONLY);
}

Result<Unit, Error> rename_dir_below(const fs::path& root, const fs::path& from,
                                     const fs::path& to) {
    auto destination = open_parent(root, to);
    if (!destination) return std::move(destination).error();
    const int to_dir = destination.value().dir.get();
    const std::string& to_name = destination.value().name;
    bool missing = false;
    if (stat_entry(to_dir, to_name, missing) || !missing) {
        return Error{"something is in the way", ErrorCode::Refused};
    }
    auto source = open_parent(root, from);
    if (!source) return std::move(source).error();
    const int from_dir = source.value().dir.get();
    const std::string& from_name = source.value().name;
    const UniqueFd dir = open_subdir(from_dir, from_name);
    if (!dir.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            return Error{"not a plain directory", ErrorCode::Refused};
        }
        return error == ENOENT ? Error{"nothing is there", ErrorCode::NotFound} : os_error(error);
    }
    // Held by DirHold: not now. (A file system without such locks holds
    // nothing.)
    if (!lock_dir(dir.get(), LOCK_EX)) return Error{"the directory is held", ErrorCode::Refused};
    if (!is_entry(from_dir, from_name, dir.get())) {
        return Error{"replaced meanwhile", ErrorCode::Refused};
    }
    if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) {
        return os_error(errno);
    }
    return Unit{};
}

std::optional<DirHold> make_and_hold_dir_below(const fs::path& root, const fs::path& target) {
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    for (;;) {
        auto made = walk_making_dirs(root, target);
        if (!made) return std::nullopt;
        // Moved since it was opened: what is at the path now is held instead.
        if (lock_dir(made->dir.get(), LOCK_SH) &&
            is_entry(made->parent.get(), made->name, made->dir.get())) {
            return DirHold(std::move(made->dir));
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<bool, DirBlock> plain_dir_below(const fs::path& root, const fs::path& target, DirWalk walk) {
    const auto parts = relative_parts_below(root, target);
    if (!parts) return DirBlock{DirBlock::Kind::Failed, target, "not below the root"};
    UniqueFd dir(open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return DirBlock{DirBlock::Kind::Failed, root, os_error(errno).message};
    fs::path at = root;
    bool made = false;
    for (const fs::path& part : *parts) {
        at /= part;
        made = false;
        UniqueFd next = open_subdir(dir.get(), part.native());
        if (!next.valid() && errno == ENOENT) {
            if (walk == DirWalk::Look) return DirBlock{DirBlock::Kind::Missing, at, "not there"};
            // Another process may make it at the same moment; that is fine.
            if (::mkdirat(dir.get(), part.c_str(), 0700) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                return DirBlock{DirBlock::Kind::Failed, at, os_error(errno).message};
            }
            next = open_subdir(dir.get(), part.native());
        }
        if (!next.valid()) {
            const int error = errno;
            bool missing = false;
            const auto st = stat_entry(dir.get(), part.native(), missing);
            if (st && S_ISLNK(st->st_mode)) {
                return DirBlock{DirBlock::Kind::Link, at, "a symbolic link"};
            }
            if (st && !S_ISDIR(st->st_mode)) {
                return DirBlock{DirBlock::Kind::NotDirectory, at, "not a directory"};
            }
            return DirBlock{DirBlock::Kind::Failed, at, os_error(error).message};
        }
        dir = std::move(next);
    }
    return made;
}

namespace {

// The directory or regular file at the target, open for reading and looked
// at (the root itself as named; anything below it never through a link).
struct OpenEntry {
    UniqueFd fd;
    struct stat st {};
};

Result<OpenEntry, Error> open_entry_below(const fs::path& root, const fs::path& target) {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    OpenEntry out;
    if (is_root_itself(root, target)) {
        out.fd = UniqueFd(open_retrying(root.c_str(), kFlags));
    } else {
        auto parent = open_parent(root, target);
        if (!parent) return std::move(parent).error();
        const int dir = parent.value().dir.get();
        const std::string& name = parent.value().name;
        // Looked at before it is opened, so that no device is ever opened.
        bool missing = false;
        const auto st = stat_entry(dir, name, missing);
        if (!st) return os_error(missing ? ENOENT : errno);
        if (S_ISLNK(st->st_mode)) return Error{"is a link", ErrorCode::Refused};
        if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) {
            return Error{"neither a directory nor a regular file", ErrorCode::Refused};
        }
        out.fd = UniqueFd(openat_retrying(dir, name.c_str(), kFlags | O_NOFOLLOW));
    }
    if (!out.fd.valid()) {
        const int error = errno;
        if (error == ELOOP) return Error{"is a link", ErrorCode::Refused};
        return os_error(error);
    }
    if (::fstat(out.fd.get(), &out.st) != 0) return os_error(errno);
    if (!S_ISDIR(out.st.st_mode) && !S_ISREG(out.st.st_mode)) {
        return Error{"neither a directory nor a regular file", ErrorCode::Refused};
    }
    return out;
}

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

std::string mode_text(mode_t mode) {
    std::string out = "0";
    for (int shift = 6; shift >= 0; shift -= 3) {
        out += static_cast<char>('0' + ((mode >> shift) & 07));
    }
    return out;
}

}  // namespace

Result<bool, Error> make_private_dir(const fs::path& p) {
    if (::mkdir(p.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return os_error(errno);
}

Result<Unit, Error> create_private_file(const fs::path& p) {
    // O_EXCL fails on anything there, a link included, which is never
    // followed.
    const UniqueFd fd(open_retrying(
        p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
        0600));
    if (fd.valid() || errno == EEXIST) return Unit{};
    return os_error(errno);
}

Result<std::optional<std::string>, Error> others_access_below(const fs::path& root,
                                                              const fs::path& target) {
    auto entry = open_entry_below(root, target);
    if (!entry) return std::move(entry).error();
    const mode_t mode = entry.value().st.st_mode;
    if ((mode & kOthersBits) == 0) return std::optional<std::string>();
    return std::optional<std::string>(mode_text(mode & 0777));
}

Result<Unit, Error> make_private_below(const fs::path& root, const fs::path& target) {
    auto entry = open_entry_below(root, target);
    if (!entry) return std::move(entry).error();
    const mode_t mode = entry.value().st.st_mode & 07777;
    if ((mode & kOthersBits) == 0) return Unit{};
    if (::fchmod(entry.value().fd.get(), mode & ~kOthersBits) != 0) return os_error(errno);
    return Unit{};
}

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular_or_absent(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    return errno == ENOENT || errno == ENOTDIR;
}

std::optional<FileLook> file_look(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileLook{
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> file_identity(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace zib
