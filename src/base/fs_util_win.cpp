// The link-safe file operations on Windows. A link is anything carrying a
// reparse point (symbolic links, junctions, mount points); entries are opened
// with FILE_FLAG_OPEN_REPARSE_POINT, so the handle is the entry itself.
//
// Every directory from the root to the target's parent stays open, without
// FILE_SHARE_DELETE, for the whole operation: while it is held nothing can
// rename or delete it, so the path below keeps naming what was checked. The
// paths used below the root are built from the root's final path, which has
// the "\\?\" form and so no length limit and no device names.
//
// A handle counts as the entry at a name only when the system reports it at
// that name: some Windows-compatible layers (Wine, with host symbolic links)
// follow a link even when asked not to, and show it as the file or directory
// it leads to. Such an entry is never written or deleted, since that would
// reach whatever it leads to.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/unique_handle.h"
#include "base/utf8.h"
#include "base/win_security.h"
#include "base/win_text.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A deleted tree deeper than this is left partly in place rather than
// holding a handle per level without bound.
constexpr int kMaxTreeDepth = 256;

Error os_error(DWORD code) {
    return Error{system_error_text(code), ErrorCode::Io};
}

Error refusal(const char* reason) {
    return Error{reason, ErrorCode::Refused};
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// For what must not be renamed or deleted by others while it is held.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The entry itself, never what a link leads to; directories too.
constexpr DWORD kOpenEntry = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// FileDispositionInfoEx and its flags (Windows 10 1709 and later), which the
// mingw headers hide behind a version test that never passes.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// What CreateFileW gave, with the error when it gave nothing.
struct Opened {
    UniqueHandle handle;
    DWORD error = ERROR_SUCCESS;
};

Opened open_path(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) {
    Opened out;
    out.handle = UniqueHandle(
        ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
    if (!out.handle.valid()) out.error = ::GetLastError();
    return out;
}

bool is_missing_error(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A path as Windows calls take it: as given while it is short, otherwise
// absolute with the "\\?\" prefix, which lifts the length limit.
std::wstring win32_path(const fs::path& p) {
    const std::wstring& text = p.native();
    // Directories are limited to MAX_PATH less room for an 8.3 name.
    if (text.size() < MAX_PATH - 12 || text.rfind(L"\\\\?\\", 0) == 0 ||
        text.rfind(L"\\\\.\\", 0) == 0) {
        return text;
    }
    std::wstring full(text.size() + 16, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return text;
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path the system reports for an open handle (links on the way
// resolved); nothing when it cannot tell.
std::optional<std::wstring> final_path(HANDLE h) {
    for (const DWORD volume : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_GUID}}) {
        std::wstring out(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = ::GetFinalPathNameByHandleW(
                h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED | volume);
            if (n == 0) break;
            if (n < out.size()) {
                out.resize(n);
                return out;
            }
            // Too small: n is the size needed, terminator included.
            out.resize(n);
        }
    }
    return std::nullopt;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// True when the system reports the handle at exactly this path, that is it
// is the entry there and not something a link there leads to.
bool is_at(HANDLE h, const std::wstring& path) {
    const auto actual = final_path(h);
    return actual && same_path(*actual, path);
}

std::wstring join(const std::wstring& dir, const std::wstring& name) {
    if (!dir.empty() && dir.back() == L'\\') return dir + name;
    return dir + L'\\' + name;
}

std::optional<DWORD> attributes_of(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
        return std::nullopt;
    }
    return info.FileAttributes;
}

// An open directory and the path it was verified at.
struct Dir {
    UniqueHandle handle;
    std::wstring path;
};

Result<Dir, Error> open_root(const fs::path& root) {
    // The root is trusted as named: links on its way are followed.
    Opened opened = open_path(win32_path(root), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareNoDelete,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!opened.handle.valid()) return os_error(opened.error);
    const auto attributes = attributes_of(opened.handle.get());
    if (!attributes) return os_error(::GetLastError());
    if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return refusal("the root is not a directory");
    auto path = final_path(opened.handle.get());
    if (!path) return os_error(::GetLastError());
    return Dir{std::move(opened.handle), std::move(*path)};
}

// A name usable as one part below the root: ':' would name a data stream.
bool usable_name(const std::wstring& name) {
    return !name.empty() && name.find(L':') == std::wstring::npos;
}

struct SubdirResult {
    std::optional<Dir> dir;
    bool missing = false;
    // Why there is none: the system's error, or else a plain reason.
    DWORD error = ERROR_SUCCESS;
    const char* reason = "";
    // What stands there instead, when it is no plain directory.
    DirBlock::Kind kind = DirBlock::Kind::Failed;

    Error why() const { return error != ERROR_SUCCESS ? os_error(error) : refusal(reason); }
    DirBlock block(const fs::path& at) const {
        if (kind == DirBlock::Kind::Link) return {kind, at, "a link (a reparse point)"};
        if (kind == DirBlock::Kind::NotDirectory) return {kind, at, "not a directory"};
        return {missing ? DirBlock::Kind::Missing : DirBlock::Kind::Failed, at, why().message};
    }
};

// The plain directory at name inside dir, held against renames; nothing when
// it is missing, a link, not a directory, or not where it was asked for.
SubdirResult open_subdir(const Dir& dir, const std::wstring& name) {
    SubdirResult out;
    if (!usable_name(name)) {
        out.reason = "not a usable name";
        return out;
    }
    std::wstring path = join(dir.path, name);
    Opened opened = open_path(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareNoDelete,
                              OPEN_EXISTING, kOpenEntry);
    if (!opened.handle.valid()) {
        out.missing = is_missing_error(opened.error);
        out.error = opened.error;
        return out;
    }
    const auto attributes = attributes_of(opened.handle.get());
    if (!attributes) {
        out.error = ::GetLastError();
        return out;
    }
    if ((*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !is_at(opened.handle.get(), path)) {
        out.reason = "a link is on the way";
        out.kind = DirBlock::Kind::Link;
        return out;
    }
    if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        out.reason = "a file is on the way";
        out.kind = DirBlock::Kind::NotDirectory;
        return out;
    }
    out.dir = Dir{std::move(opened.handle), std::move(path)};
    return out;
}

// Every directory from the root to the target's parent, held open, and the
// target's last part.
struct Parent {
    std::vector<Dir> chain;
    std::wstring name;

    const Dir& dir() const { return chain.back(); }
    std::wstring target_path() const { return join(dir().path, name); }
};

Result<Parent, Error> open_parent(const fs::path& root, const fs::path& target) {
    const auto parts = relative_parts_below(root, target);
    if (!parts) return refusal("not below the root");
    auto top = open_root(root);
    if (!top) return std::move(top).error();
    Parent out;
    out.chain.push_back(std::move(top).value());
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        SubdirResult next = open_subdir(out.dir(), (*parts)[i].native());
        if (!next.dir) return next.why();
        out.chain.push_back(std::move(*next.dir));
    }
    out.name = parts->back().native();
    if (!usable_name(out.name)) return refusal("not a usable name");
    return out;
}

enum class Kind {
    missing,
    directory,
    file,
    link,
    // A file system object that is not a regular file (not on disk).
    other,
    // Opened, but the system reports it somewhere else: a link it followed.
    elsewhere,
    // Could not be opened or looked at.
    unknown,
};

struct Entry {
    Kind kind = Kind::unknown;
    UniqueHandle handle;
    DWORD attributes = 0;
    // The system's error when it is unknown.
    DWORD error = ERROR_SUCCESS;
};

// The entry at path itself, opened for access (attributes and SYNCHRONIZE
// are added) and held against renames by others.
Entry inspect(const std::wstring& path, DWORD access) {
    Entry out;
    Opened opened = open_path(path, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareNoDelete,
                              OPEN_EXISTING, kOpenEntry);
    if (!opened.handle.valid()) {
        out.kind = is_missing_error(opened.error) ? Kind::missing : Kind::unknown;
        out.error = opened.error;
        return out;
    }
    const auto attributes = attributes_of(opened.handle.get());
    if (!attributes) {
        out.error = ::GetLastError();
        return out;
    }
    out.attributes = *attributes;
    out.handle = std::move(opened.handle);
    if (!is_at(out.handle.get(), path)) {
        out.kind = Kind::elsewhere;
    } else if ((out.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        out.kind = Kind::link;
    } else if ((out.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        out.kind = Kind::directory;
    } else if (::GetFileType(out.handle.get()) != FILE_TYPE_DISK) {
        out.kind = Kind::other;
    } else {
        out.kind = Kind::file;
    }
    return out;
}

constexpr DWORD kDeleteAccess = DELETE | FILE_WRITE_ATTRIBUTES;

// Sets the attributes of an entry opened with FILE_WRITE_ATTRIBUTES.
bool set_attributes(HANDLE h, DWORD attributes) {
    FILE_BASIC_INFO basic{};  // Zero times are left unchanged.
    basic.FileAttributes = attributes == 0 ? DWORD{FILE_ATTRIBUTE_NORMAL} : attributes;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Marks the entry behind the handle (opened with kDeleteAccess) for
// deletion; it goes when the handle is closed, at once where the system
// supports removing the name immediately. A read-only one goes too.
bool mark_deleted(HANDLE h, DWORD attributes) {
    DWORD flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &flags, sizeof flags)) {
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !set_attributes(h, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return false;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) !=
           0;
}

// Deletes an inspected entry (a file, a link itself, an empty directory).
// On failure the system's error is left as the last error.
bool delete_entry(Entry& entry) {
    const bool marked = mark_deleted(entry.handle.get(), entry.attributes);
    const DWORD error = ::GetLastError();
    entry.handle.reset();
    ::SetLastError(error);
    return marked;
}

// Deletes what is at path unless it is a directory (or what a link the
// system follows leads to). Succeeds when nothing is there after.
Result<Unit, Error> remove_non_directory(const std::wstring& path) {
    Entry entry = inspect(path, kDeleteAccess);
    switch (entry.kind) {
        case Kind::missing:
            return Unit{};
        case Kind::file:
        case Kind::link:
        case Kind::other:
            if (delete_entry(entry)) return Unit{};
            return os_error(::GetLastError());
        case Kind::directory:
            return refusal("is a directory");
        case Kind::elsewhere:
            return refusal("a link is in the way");
        case Kind::unknown:
            break;
    }
    return os_error(entry.error);
}

// Cuts the regular file at path to nothing; false when it cannot be written.
// Empties the file and gives it the time of now as its last write time
// (setting the end of an empty file changes no time of it).
bool truncate_file(const std::wstring& path) {
    const Opened writer = open_path(path, FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                    kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!writer.handle.valid()) return false;
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(writer.handle.get(), FileEndOfFileInfo, &end, sizeof end)) {
        return false;
    }
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return ::SetFileTime(writer.handle.get(), nullptr, nullptr, &now) != 0;
}

// The names in an open directory (listed through the handle, so the
// listing is of the directory that was checked); "." and ".." left out.
std::vector<std::wstring> entry_names(HANDLE dir) {
    std::vector<std::wstring> names;
    // FILE_FULL_DIR_INFO records need 8-byte alignment.
    std::vector<std::uint64_t> buffer(8192);
    const DWORD buffer_bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    for (bool first = true;; first = false) {
        if (!::GetFileInformationByHandleEx(
                dir, first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo, buffer.data(),
                buffer_bytes)) {
            break;  // ERROR_NO_MORE_FILES at the end; any other error ends the listing too.
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + offset);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(std::move(name));
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }
    return names;
}

bool remove_tree_at(const std::wstring& path, int depth) {
    Entry entry = inspect(path, kDeleteAccess | FILE_LIST_DIRECTORY);
    switch (entry.kind) {
        case Kind::missing:
            return true;
        case Kind::elsewhere:
        case Kind::unknown:
            return false;
        case Kind::file:
        case Kind::link:
        case Kind::other:
            return delete_entry(entry);
        case Kind::directory:
            break;
    }
    if (depth >= kMaxTreeDepth) return false;
    // The directory stays held while its entries go, so it cannot be
    // swapped for a link meanwhile.
    bool all_removed = true;
    for (const std::wstring& name : entry_names(entry.handle.get())) {
        if (!remove_tree_at(join(path, name), depth + 1)) all_removed = false;
    }
    // Fails while anything is left in it (also what appeared meanwhile).
    return delete_entry(entry) && all_removed;
}

// Writes all the bytes to an open file; ERROR_SUCCESS, or the system's
// error for the write that failed.
DWORD write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return ::GetLastError();
        if (written == 0) return ERROR_WRITE_FAULT;
        bytes.remove_prefix(written);
    }
    return ERROR_SUCCESS;
}

// A name beside the target that no other writer picks: the process, the
// thread and the time make it unique enough, and CREATE_NEW makes sure.
std::wstring temporary_name(const std::wstring& name, int attempt) {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return L"." + name + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetCurrentThreadId()) + L"-" + std::to_wstring(now.QuadPart) + L"-" +
           std::to_wstring(attempt);
}

}  // namespace

std::optional<std::string> read_file_bytes(const fs::path& p, std::size_t max_bytes) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a device
    // or pipe that does is refused before anything is read from it.
    const Opened opened = open_path(win32_path(p), GENERIC_READ, kShareAll, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    const HANDLE h = opened.handle.get();
    if (!opened.handle.valid() || ::GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
    FILE_STANDARD_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) ||
        info.Directory || info.EndOfFile.QuadPart < 0 ||
        static_cast<std::uint64_t>(info.EndOfFile.QuadPart) > max_bytes) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(info.EndOfFile.QuadPart));
    std::array<char, 1 << 14> buf{};
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
            return std::nullopt;
        }
        if (n == 0) break;
        // A file that grows while it is read is still held to the cap.
        if (out.size() + n > max_bytes) return std::nullopt;
        out.append(buf.data(), n);
    }
    return out;
}

bool remove_tree_below(const fs::path& root, const fs::path& target) {
    const auto parent = open_parent(root, target);
    if (!parent) return false;
    return remove_tree_at(parent.value().target_path(), 0);
}

bool remove_file_below(const fs::path& root, const fs::path& target) {
    const auto parent = open_parent(root, target);
    if (!parent) return false;
    return remove_non_directory(parent.value().target_path()).is_ok();
}

Result<Unit, Error> write_empty_file_below(const fs::path& root, const fs::path& target) {
    auto parent = open_parent(root, target);
    if (!parent) return std::move(parent).error();
    const std::wstring path = parent.value().target_path();
    // Another writer may put something there between the removal and the
    // creation; a few rounds settle it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        {
            // Looked at without asking for delete access, which a program
            // holding the file open may not share.
            const Entry entry = inspect(path, 0);
            if (entry.kind == Kind::directory) return refusal("is a directory");
            if (entry.kind == Kind::elsewhere) return refusal("a link is in the way");
            if (entry.kind == Kind::unknown) return os_error(entry.error);
            // Held by entry, so the name still leads to this file.
            if (entry.kind == Kind::file && truncate_file(path)) return Unit{};
        }
        // A link, a device or a file that cannot be written is replaced.
        if (auto removed = remove_non_directory(path); !removed) return std::move(removed).error();
        // CREATE_NEW fails on anything there, a link included, so nothing is
        // ever truncated through a link.
        const Opened created =
            open_path(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (!created.handle.valid()) {
            if (created.error == ERROR_FILE_EXISTS || created.error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return os_error(created.error);
        }
        const auto attributes = attributes_of(created.handle.get());
        if (!attributes) return os_error(::GetLastError());
        if ((*attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !is_at(created.handle.get(), path)) {
            return refusal("not a regular file");
        }
        return Unit{};
    }
    return refusal("kept being replaced by another writer");
}

Result<UniqueFile, Error> open_file_below(const fs::path& root, const fs::path& target,
                                          FileOpen how) {
    auto parent = open_parent(root, target);
    if (!parent) return std::move(parent).error();
    const std::wstring path = parent.value().target_path();
    const bool write = how == FileOpen::WriteAlone;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a link
    // opens as itself and is refused below.
    Opened opened = open_path(
        path, GENERIC_READ | (write ? GENERIC_WRITE : 0) | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        write ? FILE_SHARE_READ : kShareNoDelete, write ? OPEN_ALWAYS : OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened.handle.valid()) return os_error(opened.error);
    const auto attributes = attributes_of(opened.handle.get());
    if (!attributes) return os_error(::GetLastError());
    if ((*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !is_at(opened.handle.get(), path)) {
        return refusal("is a link");
    }
    if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(opened.handle.get()) != FILE_TYPE_DISK) {
        return refusal("not a regular file");
    }
    return std::move(opened.handle);
}

Result<Unit, Error> replace_file_below(const fs::path& root, const fs::path& target,
                                       std::string_view bytes) {
    auto parent = open_parent(root, target);
    if (!parent) return std::move(parent).error();
    const std::wstring path = parent.value().target_path();
    std::wstring temporary;
    bool created = false;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        temporary = join(parent.value().dir().path, temporary_name(parent.value().name, attempt));
        const Opened file = open_path(temporary, GENERIC_WRITE, 0, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (!file.handle.valid()) {
            if (file.error == ERROR_FILE_EXISTS || file.error == ERROR_ALREADY_EXISTS) continue;
            return os_error(file.error);
        }
        created = true;
        // On disk before it takes the name: a crash leaves the old file or
        // the whole new one.
        error = write_all(file.handle.get(), bytes);
        if (error == ERROR_SUCCESS && !::FlushFileBuffers(file.handle.get())) {
            error = ::GetLastError();
        }
    }
    if (!created) return refusal("no free temporary name beside it");
    if (error == ERROR_SUCCESS) {
        if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return Unit{};
        }
        error = ::GetLastError();
        // A rename replaces a link to a file itself, but a link to a
        // directory cannot be renamed over: that one is removed first. A
        // read-only file loses the attribute first.
        Entry entry = inspect(path, kDeleteAccess);
        bool retry = false;
        if (entry.kind == Kind::link) {
            retry = delete_entry(entry);
        } else if (entry.kind == Kind::file && (entry.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            retry = set_attributes(entry.handle.get(),
                                   entry.attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
            entry.handle.reset();
        }
        if (retry) {
            if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                return Unit{};
            }
            error = ::GetLastError();
        }
    }
    ::DeleteFileW(temporary.c_str());
    return os_error(error);
}

Result<Unit, Error> rename_dir_below(const fs::path& root, const fs::path& from,
                                     const fs::path& to) {
    auto source = open_parent(root, from);
    if (!source) return std::move(source).error();
    auto destination = open_parent(root, to);
    if (!destination) return std::move(destination).error();
    const std::wstring target = destination.value().target_path();
    if (inspect(target, 0).kind != Kind::missing) return refusal("something is in the way");
    // The directory itself, held while it is renamed, so that what moves is
    // what was looked at.
    Entry entry = inspect(source.value().target_path(), DELETE);
    switch (entry.kind) {
        case Kind::directory:
            break;
        case Kind::missing:
            return refusal("nothing is there");
        case Kind::unknown:
            return os_error(entry.error);
        case Kind::file:
        case Kind::link:
        case Kind::other:
        case Kind::elsewhere:
            return refusal("not a plain directory");
    }
    // FILE_RENAME_INFO ends with the new name; the buffer holds it whole.
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<std::uint64_t> buffer((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    if (!::SetFileInformationByHandle(entry.handle.get(), FileRenameInfo, info,
                                      static_cast<DWORD>(bytes))) {
        return os_error(::GetLastError());
    }
    return Unit{};
}

std::optional<DirHold> make_and_hold_dir_below(const fs::path& root, const fs::path& target) {
    if (!create_directories_below(root, target)) return std::nullopt;
    auto parent = open_parent(root, target);
    if (!parent) return std::nullopt;
    const SubdirResult dir = open_subdir(parent.value().dir(), parent.value().name);
    if (!dir.dir) return std::nullopt;
    // Opened for listing (a handle for attributes alone takes no part in
    // sharing) and without sharing deletion: no rename of it opens while
    // held. The plain directory checked above is held open meanwhile.
    Opened held = open_path(dir.dir->path, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareNoDelete,
                            OPEN_EXISTING, kOpenEntry);
    if (!held.handle.valid() || !is_at(held.handle.get(), dir.dir->path)) return std::nullopt;
    return DirHold(std::move(held.handle), root, target);
}

Result<Unit, Error> write_empty_file_in(const DirHold& dir, std::string_view name) {
    const fs::path entry = path_from_utf8(name);
    if (name.empty() || entry.has_parent_path() || name == "." || name == "..") {
        return refusal("not a plain name");
    }
    return write_empty_file_below(dir.root_, dir.target_ / entry);
}

Result<bool, DirBlock> plain_dir_below(const fs::path& root, const fs::path& target, DirWalk walk) {
    const auto parts = relative_parts_below(root, target);
    if (!parts) return DirBlock{DirBlock::Kind::Failed, target, "not below the root"};
    auto top = open_root(root);
    if (!top) return DirBlock{DirBlock::Kind::Failed, root, top.error().message};
    std::vector<Dir> chain;
    chain.push_back(std::move(top).value());
    const PrivateSecurity security(PrivateAccess::Directory);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor(), FALSE};
    fs::path at = root;
    bool made = false;
    for (const fs::path& part : *parts) {
        const std::wstring& name = part.native();
        at /= part;
        made = false;
        SubdirResult next = open_subdir(chain.back(), name);
        if (!next.dir && next.missing) {
            if (walk == DirWalk::Look) return DirBlock{DirBlock::Kind::Missing, at, "not there"};
            // Another process may make it at the same moment; that is fine.
            const std::wstring path = join(chain.back().path, name);
            if (::CreateDirectoryW(path.c_str(),
                                   security.descriptor() != nullptr ? &attributes : nullptr)) {
                made = true;
            } else if (const DWORD error = ::GetLastError(); error != ERROR_ALREADY_EXISTS) {
                return DirBlock{DirBlock::Kind::Failed, at, os_error(error).message};
            }
            next = open_subdir(chain.back(), name);
        }
        if (!next.dir) return next.block(at);
        chain.push_back(std::move(*next.dir));
    }
    return made;
}

namespace {

// The directory or regular file at the target, open with the access asked
// for (the root itself as named; anything below it never through a link),
// and whether it is a directory.
struct OpenEntry {
    Entry entry;
    bool directory = false;
    // Held while the entry is used, so that nothing renames its way.
    std::optional<Parent> parent;
};

Result<OpenEntry, Error> open_entry_below(const fs::path& root, const fs::path& target,
                                          DWORD access) {
    OpenEntry out;
    if (is_root_itself(root, target)) {
        Opened opened = open_path(win32_path(root), access | FILE_READ_ATTRIBUTES, kShareAll,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        if (!opened.handle.valid()) return os_error(opened.error);
        const auto attributes = attributes_of(opened.handle.get());
        if (!attributes) return os_error(::GetLastError());
        out.entry.handle = std::move(opened.handle);
        out.entry.attributes = *attributes;
        out.directory = (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return out;
    }
    auto parent = open_parent(root, target);
    if (!parent) return std::move(parent).error();
    out.entry = inspect(parent.value().target_path(), access);
    switch (out.entry.kind) {
        case Kind::directory:
            out.directory = true;
            break;
        case Kind::file:
            break;
        case Kind::link:
        case Kind::elsewhere:
            return refusal("is a link");
        case Kind::other:
            return refusal("neither a directory nor a regular file");
        case Kind::missing:
        case Kind::unknown:
            return os_error(out.entry.error);
    }
    out.parent = std::move(parent).value();
    return out;
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

Result<bool, Error> make_private_dir(const fs::path& p) {
    const PrivateSecurity security(PrivateAccess::ProtectedDirectory);
    if (security.descriptor() == nullptr) {
        return refusal("cannot make a private access list");
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor(), FALSE};
    if (::CreateDirectoryW(win32_path(p).c_str(), &attributes)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    return os_error(error);
}

Result<Unit, Error> create_private_file(const fs::path& p) {
    const PrivateSecurity security(PrivateAccess::File);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor(), FALSE};
    // CREATE_NEW fails on anything there, a link included.
    const HANDLE raw =
        ::CreateFileW(win32_path(p).c_str(), GENERIC_WRITE, kShareAll,
                      security.descriptor() != nullptr ? &attributes : nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = raw == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    const UniqueHandle created(raw);
    if (created.valid() || error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        return Unit{};
    }
    return os_error(error);
}

Result<std::optional<std::string>, Error> others_access_below(const fs::path& root,
                                                              const fs::path& target) {
    auto opened = open_entry_below(root, target, READ_CONTROL);
    if (!opened) return std::move(opened).error();
    auto accounts = accounts_let_in(opened.value().entry.handle.get());
    if (!accounts) return std::move(accounts).error();
    if (accounts.value().empty()) return std::optional<std::string>();
    return std::optional<std::string>(joined_names(accounts.value()));
}

Result<Unit, Error> make_private_below(const fs::path& root, const fs::path& target) {
    auto opened = open_entry_below(root, target, READ_CONTROL | WRITE_DAC);
    if (!opened) return std::move(opened).error();
    return set_private_access(opened.value().entry.handle.get(), opened.value().directory);
}

bool is_link(const fs::path& p) {
    const std::wstring path = win32_path(p);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
    // A link the system follows even when asked not to shows as what it
    // leads to; the place the system reports for it tells.
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return false;
    const Opened entry =
        open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kOpenEntry);
    const fs::path parent_path = p.has_parent_path() ? p.parent_path() : fs::path(L".");
    const Opened parent = open_path(win32_path(parent_path), FILE_READ_ATTRIBUTES, kShareAll,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!entry.handle.valid() || !parent.handle.valid()) return false;
    const auto parent_final = final_path(parent.handle.get());
    return parent_final && !is_at(entry.handle.get(), join(*parent_final, name.native()));
}

bool is_regular_or_absent(const fs::path& p) {
    // Attributes only: no handle is opened. A database engine deletes and
    // recreates the files beside its database while other connections work;
    // a handle of ours open at that moment would leave the name pending
    // deletion and make their next open fail.
    const std::wstring path = win32_path(p);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    return (attributes &
            (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::optional<FileLook> file_look(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(win32_path(p).c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    // FILETIME counts 100 ns from 1601; the UNIX epoch is 11,644,473,600 s
    // later.
    const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
    constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
    return FileLook{(std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
                    (static_cast<std::int64_t>(ticks) - kEpochTicks) * 100};
}

std::optional<FileIdentity> file_identity(const fs::path& p) {
    // A handle for as long as it takes to ask: every other opener may read,
    // write, rename or delete the file meanwhile.
    const Opened opened =
        open_path(win32_path(p), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, kOpenEntry);
    if (!opened.handle.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened.handle.get(), &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace zib
