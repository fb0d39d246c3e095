#pragma once
// The one walk over the perch positions of the zibery: each top-level
// directory and each directory inside a top-level directory's "nested"
// subdirectory (one level only). Entries that are not directories (the
// registry, the session cache, stray files) are never perch positions, nor
// is the removal bin (names::removal_bin).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zib {

enum class WalkOrder {
    // Each top-level directory, followed at once by the directories in its
    // "nested": the order of stop and the doctor.
    Interleaved,
    // Every top-level directory first, then the nested directories of each
    // top-level one in turn: the order of the listing.
    TopLevelFirst,
};

// One directory in a perch position.
struct PerchPosition {
    std::filesystem::path dir;
    std::optional<std::string> name;  // the final component as text; none when not valid text
    std::string lossy_name;           // the final component, invalid parts replaced by U+FFFD
    bool nested = false;              // inside a top-level directory's "nested"
};

// Every perch position under the zibery in the given order, each directory
// in the order the platform lists it; nothing when the zibery itself cannot
// be listed.
std::optional<std::vector<PerchPosition>> walk_perch_positions(const std::filesystem::path& zibery,
                                                               WalkOrder order);

// True when the directory lies in a nested perch position: the final
// component of its parent is the text "nested" (a parent whose name is not
// valid text is no "nested"). For a directory the walk found, this is the
// walk's own nested flag.
bool is_nested_perch_dir(const std::filesystem::path& dir);

}  // namespace zib
