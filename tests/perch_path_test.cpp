/*
 * Checks how a perch id alone decides the perch's kind, its parent and its directory. The kind
 * comes from the id's suffix, the kind and id together give the parent, and the parent decides
 * whether the directory is nested or lies directly in the zibery. The last test covers which ids
 * are usable, and there the parent matters too, since it becomes part of the path. The directory
 * tests each use their own temporary home.
 */
#include "home/perch_path.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

TEST(PerchKind, IdsAreClassifiedByTheirForm) {
    struct Case {
        std::string id;
        PerchKind kind;
        std::optional<std::string> parent;
    };
    // The last suffix decides, and what stands before it is the parent: "alpha-w1-psyche" is a
    // psyche under "alpha-w1", and "a-wx-w12" splits at its second "-w". A worker needs one or
    // more ASCII digits up to the end of the id. With nothing before the suffix, as in "-w5", the
    // id is an ordinary one. Spine and touch ids have no parent.
    const Case cases[] = {
        {"alpha", PerchKind::Self_, std::nullopt},
        {"alpha-psyche", PerchKind::Psyche, "alpha"},
        {"alpha-w12", PerchKind::Worker, "alpha"},
        {"alpha-w3", PerchKind::Worker, "alpha"},
        {"-psyche", PerchKind::Self_, std::nullopt},
        {"-w5", PerchKind::Self_, std::nullopt},
        {"alpha-w", PerchKind::Self_, std::nullopt},
        {"alpha-w1x", PerchKind::Self_, std::nullopt},
        {"alpha-w 1", PerchKind::Self_, std::nullopt},
        {"alpha-w1-psyche", PerchKind::Psyche, "alpha-w1"},
        {"alpha-psyche-w2", PerchKind::Worker, "alpha-psyche"},
        {"a-wx-w12", PerchKind::Worker, "a-wx"},
        {"alpha-spine", PerchKind::Spine, std::nullopt},
        {"alpha-touch", PerchKind::Touch, std::nullopt},
        {"alpha-spine-touch", PerchKind::Touch, std::nullopt},
        {"-spine", PerchKind::Self_, std::nullopt},
        {"-touch", PerchKind::Self_, std::nullopt},
        {"x-w0", PerchKind::Worker, "x"},
        {"\xc3\xa9-w\xd9\xa3", PerchKind::Self_, std::nullopt},  // Arabic digit is not ASCII
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infer_perch_kind(c.id), c.kind) << c.id;
        EXPECT_EQ(infer_parent_id(c.id, c.kind), c.parent) << c.id;
        EXPECT_EQ(is_worker_id(c.id), c.kind == PerchKind::Worker) << c.id;
    }
    // The kind passed in has to agree with the id. "alpha" lacks the psyche suffix, and for Self_
    // the suffix is ignored, so neither call gives a parent.
    EXPECT_EQ(infer_parent_id("alpha", PerchKind::Psyche), std::nullopt);
    EXPECT_EQ(infer_parent_id("alpha-psyche", PerchKind::Self_), std::nullopt);
    EXPECT_EQ(perch_kind_debug_name(PerchKind::Self_), "Self_");
    EXPECT_EQ(perch_kind_debug_name(PerchKind::Worker), "Worker");
}

TEST(PerchPath, DirectoriesFollowTheKind) {
    test::TempHome home;
    const fs::path z = home.zibery();
    EXPECT_EQ(perch_dir(home.home(), "alpha"), z / "alpha");
    EXPECT_EQ(perch_dir(home.home(), "alpha-psyche"), z / "alpha" / "nested" / "alpha-psyche");
    EXPECT_EQ(perch_dir(home.home(), "alpha-w12"), z / "alpha" / "nested" / "alpha-w12");
    EXPECT_EQ(perch_dir(home.home(), "alpha-spine"), z / "alpha-spine");
    EXPECT_EQ(perch_dir(home.home(), "alpha-touch"), z / "alpha-touch");
    EXPECT_EQ(perch_dir(home.home(), "-psyche"), z / "-psyche");
    // A parent given by the caller replaces the one in the id, so "host" takes the place of
    // "alpha". It matters only for nested kinds: the next check passes it with plain "alpha" and
    // the path stays the same.
    EXPECT_EQ(perch_dir(home.home(), "alpha-psyche", "host"),
              z / "host" / "nested" / "alpha-psyche");
    EXPECT_EQ(perch_dir(home.home(), "alpha", "host"), z / "alpha");
    EXPECT_EQ(perch_ready_path(home.home(), "alpha-psyche"),
              z / "alpha" / "nested" / "alpha-psyche" / "ready");
    // The flat form ignores the suffix and puts every id directly in the zibery.
    EXPECT_EQ(flat_perch_dir(home.home(), "alpha-psyche"), z / "alpha-psyche");
    EXPECT_EQ(nested_perch_dir(home.home(), "p", "c"), z / "p" / "nested" / "c");
    EXPECT_EQ(flat_info_json_path(home.home(), "alpha"), z / "alpha" / "info.json");
    // Resolution never creates the perch directory.
    EXPECT_FALSE(fs::exists(z / "alpha"));
}

TEST(PerchPath, NestedIsChosenEvenWhenOnlyTheFlatDirectoryExists) {
    test::TempHome home;
    // Only the flat directory is created. The nested path must still be the answer, so the result
    // does not depend on what is on the disk.
    fs::create_directories(home.zibery() / "alpha-psyche");
    EXPECT_EQ(perch_dir(home.home(), "alpha-psyche"),
              home.zibery() / "alpha" / "nested" / "alpha-psyche");
}

TEST(PerchId, UsableIds) {
    // "..." is an ordinary directory name, unlike "." and "..". In "..-psyche-w2" the parent is
    // "..-psyche", also an ordinary name, so the path stays inside the zibery.
    for (const std::string id : {"alpha", "a.b", "...", "\xc3\xa9", "a-w1", " ", "..-psyche-w2"}) {
        EXPECT_TRUE(is_usable_perch_id(id)) << id;
    }
    // The last three: a parent that leaves the zibery, and text that is not UTF-8.
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "a/b", "../..", "a\\b", std::string("a\0b", 3),
                                  "/", "..-w1", ".-psyche", "bad\xff"}) {
        // For "..-w1" the parent is "..", so its nested path would start by climbing out of the
        // zibery, although the id itself holds no separator.
        EXPECT_FALSE(is_usable_perch_id(id)) << id;
    }
}

}  // namespace
}  // namespace zib
