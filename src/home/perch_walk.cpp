/*
 * Lists perch directories in a flat vector, going one level into each top-level directory's
 * "nested". One loop serves both orders: it descends at once or saves the host for a second pass.
 */
#include "home/perch_walk.h"

#include "base/fs_util.h"
#include "home/layout.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

PerchPosition position_of(const fs::path& dir, bool nested) {
    return PerchPosition{dir, final_name_text(dir), final_name_lossy(dir), nested};
}

// The directories inside host's "nested", appended in listing order.
void append_nested(const fs::path& host, std::vector<PerchPosition>& out) {
    const auto children = list_directory(host / names::nested);
    // A "nested" that cannot be listed adds nothing, and the walk goes on.
    if (!children) return;
    for (const fs::path& child : *children) {
        if (is_dir(child)) out.push_back(position_of(child, true));
    }
}

}  // namespace

std::optional<std::vector<PerchPosition>> walk_perch_positions(const fs::path& zibery,
                                                               WalkOrder order) {
    const auto top = list_directory(zibery);
    if (!top) return std::nullopt;
    std::vector<PerchPosition> out;
    std::vector<fs::path> hosts;
    for (const fs::path& entry : *top) {
        // Skipping the bin here also keeps its own "nested" out of the walk.
        if (!is_dir(entry) || entry.filename() == names::removal_bin) continue;
        out.push_back(position_of(entry, false));
        if (order == WalkOrder::Interleaved) {
            append_nested(entry, out);
        } else {
            hosts.push_back(entry);
        }
    }
    // Empty for Interleaved. With a (holding x) and b, that order gives a, x, b; TopLevelFirst
    // gives a, b, x.
    for (const fs::path& host : hosts) append_nested(host, out);
    return out;
}

bool is_nested_perch_dir(const fs::path& dir) {
    return final_name_text(dir.parent_path()) == names::nested;
}

}  // namespace zib
