// The worktree names git's prune report gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home/tracked.h"

namespace zib {
namespace {

// A name ends at the first white space or colon; a byte sequence that only
// looks like white space (an overlong form of U+0020) is part of the name.
TEST(TrackedPruneReport, NamesEndAtRealWhiteSpaceOnly) {
    struct Case {
        const char* line;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"Removing worktrees/ab: gone\n", {"ab"}},
        {"Removing worktrees/ab\xC2\xA0rest: gone\n", {"ab"}},              // U+00A0
        {"Removing worktrees/ab\xE2\x80\x83rest: gone\n", {"ab"}},          // U+2003
        {"Removing worktrees/ab\xC0\xA0rest: gone\n", {"ab\xC0\xA0rest"}},  // overlong
        {"Removing worktrees/ab\xE0\x80\xA0r: gone\n", {"ab\xE0\x80\xA0r"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_prune_dry_run(c.line), c.names) << c.line;
}

}  // namespace
}  // namespace zib
