/*
 * Wraps file reads and writes, directory listing, creation and removal so that a failure becomes a
 * return value or is dropped. The std::filesystem calls that touch the disk take an error_code in
 * place of throwing. Creation and tree removal judge success by what is at the path afterwards,
 * and perch_position_dirs combines the listing and the directory test to walk two levels.
 */
#include "common/fs_util.h"

#include <cstdio>
#include <fstream>

#include "common/text.h"

namespace zib {

namespace fs = std::filesystem;

std::optional<std::string> read_file_bytes(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buf[1 << 15];
    // A short last read sets the fail state but still delivers bytes, hence the gcount test. A
    // file of 40000 bytes gives 32768, then 7232, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return out;
}

bool write_file_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show only then; the test for
    // failure has to follow it.
    out.close();
    return !out.fail();
}

bool write_empty_file(const fs::path& p) {
    return write_file_bytes(p, std::string());
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::optional<std::vector<fs::path>> list_directory(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

void remove_file_quiet(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool remove_tree_quiet(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return !path_exists(p);
}

bool create_directories_quiet(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    // create_directories also returns false for a directory that was already there, so the answer
    // comes from a fresh look.
    return is_dir(p);
}

std::vector<fs::path> perch_position_dirs(const fs::path& zibery) {
    std::vector<fs::path> out;
    const auto top = list_directory(zibery);
    if (!top) return out;
    for (const fs::path& entry : *top) {
        if (!is_dir(entry)) continue;
        out.push_back(entry);
        const auto nested = list_directory(entry / "nested");
        if (!nested) continue;
        for (const fs::path& child : *nested) {
            if (is_dir(child)) out.push_back(child);
        }
    }
    return out;
}

std::string final_name_lossy(const fs::path& p) {
    return path_display(p.filename());
}

std::optional<std::string> final_name_text(const fs::path& p) {
    return path_text(p.filename());
}

}  // namespace zib
