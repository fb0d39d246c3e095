// The one walk over perch positions: both orders, the fields of each
// position, and what is not a perch position.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs_util.h"
#include "home/perch_walk.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

struct WalkFixture {
    test::TempDir dir;
    fs::path zibery = dir.path() / "zibery";

    WalkFixture() {
        for (const char* p : {"a/nested/a-psyche", "a/nested/a-w1", "b", "c/nested/c-w2"})
            fs::create_directories(zibery / p);
        fs::create_directories(zibery / "\xff-bad");
        test::write_file(zibery / ".registry", "");           // a file: no perch position
        test::write_file(zibery / "b" / "nested", "");        // a "nested" that is a file
        test::write_file(zibery / "a" / "nested" / "f", "");  // a file among nested perches
        fs::create_directories(zibery / "a" / "nested" / "a-psyche" / "nested" / "deep");
    }
};

std::vector<std::string> names_of(const std::vector<PerchPosition>& positions) {
    std::vector<std::string> out;
    for (const PerchPosition& p : positions) out.push_back(p.lossy_name);
    return out;
}

TEST(PerchWalk, OrdersHoldTheSamePositionsInTheirOwnArrangement) {
    WalkFixture f;
    const auto interleaved = walk_perch_positions(f.zibery, WalkOrder::Interleaved);
    const auto top_first = walk_perch_positions(f.zibery, WalkOrder::TopLevelFirst);
    ASSERT_TRUE(interleaved);
    ASSERT_TRUE(top_first);
    ASSERT_EQ(interleaved->size(), 7u);  // four top-level, three nested; one level only

    // Interleaved: every nested position follows its host or a sibling.
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < interleaved->size(); ++i) {
        const PerchPosition& p = (*interleaved)[i];
        EXPECT_EQ(p.nested, is_nested_perch_dir(p.dir)) << p.lossy_name;
        if (!p.nested) {
            hosts.push_back(p.lossy_name);
            continue;
        }
        ASSERT_GT(i, 0u);
        EXPECT_EQ(final_name_lossy(p.dir.parent_path().parent_path()), hosts.back())
            << p.lossy_name;
    }

    // Top level first: the same top-level order, then the nested ones by host.
    std::vector<std::string> expected = hosts;
    for (const PerchPosition& p : *interleaved) {
        if (p.nested) expected.push_back(p.lossy_name);
    }
    EXPECT_EQ(names_of(*top_first), expected);
}

TEST(PerchWalk, NamesThatAreNotTextHaveOnlyTheLossyForm) {
    WalkFixture f;
    const auto positions = walk_perch_positions(f.zibery, WalkOrder::Interleaved);
    ASSERT_TRUE(positions);
    bool seen = false;
    for (const PerchPosition& p : *positions) {
        if (p.lossy_name != "\xEF\xBF\xBD-bad") {
            EXPECT_EQ(p.name, p.lossy_name);
            continue;
        }
        seen = true;
        EXPECT_FALSE(p.name);
        EXPECT_FALSE(p.nested);
    }
    EXPECT_TRUE(seen);
}

TEST(PerchWalk, AZiberyThatCannotBeListedGivesNothing) {
    test::TempDir dir;
    EXPECT_FALSE(walk_perch_positions(dir.path() / "missing", WalkOrder::Interleaved));
    EXPECT_FALSE(walk_perch_positions(dir.path() / "missing", WalkOrder::TopLevelFirst));
}

}  // namespace
}  // namespace zib
