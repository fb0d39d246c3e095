// The link-safe file operations against trees that hold links, FIFOs and
// devices: nothing outside the root changes, nothing blocks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs_util.h"
#include "home/perch_record.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Every path under a directory with what it is: a link's target, a file's
// bytes, or "dir".
std::map<std::string, std::string> snapshot(const fs::path& top) {
    // Keys are paths relative to the top and the map sorts them, so two snapshots compare equal
    // whatever order the iterator yields. The iterator does not enter linked directories by
    // default, so a link is recorded but the tree behind it is not walked.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), top).string();
        // The link test has to come first: is_directory and is_regular_file both follow links, so
        // a link to a file would otherwise be recorded by its target's bytes.
        if (it->is_symlink()) {
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "dir";
        } else if (it->is_regular_file()) {
            out[rel] = "file:" + test::read_file(it->path());
        } else {
            // FIFOs, sockets and devices are noted without being opened, because opening a FIFO to
            // read its bytes could wait for a writer.
            out[rel] = "other";
        }
    }
    return out;
}

// A root to act in and, beside it, a sentinel tree that must never change.
class BelowRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root() / "perch" / "inbox");
        test::write_file(root() / "perch" / "info.json", "{}");
        fs::create_directories(sentinel() / "precious" / "deep");
        test::write_file(sentinel() / "precious" / "deep" / "data", "keep me");
        test::write_file(sentinel() / "file", "sentinel bytes");
        // Taken last, once the sentinel tree is complete. Anything added to that tree after this
        // line makes TearDown fail.
        before_ = snapshot(sentinel());
    }
    // TearDown runs even when an ASSERT has ended the test body early, so each BelowRoot test gets
    // the sentinel check without asking for it. The member dir_ is still alive here, as it goes
    // only with the fixture.
    void TearDown() override { EXPECT_EQ(snapshot(sentinel()), before_); }

    fs::path root() const { return dir_.path() / "root"; }
    fs::path sentinel() const { return dir_.path() / "sentinel"; }
    fs::path perch() const { return root() / "perch"; }

  private:
    test::TempDir dir_;
    std::map<std::string, std::string> before_;
};

TEST(RelativePartsBelow, OnlyPathsStrictlyInsideTheRoot) {
    struct Case {
        const char* root;
        const char* target;
        // nullopt stands for a target that is not strictly below the root.
        std::optional<std::vector<fs::path>> parts;
    };
    // The comparison goes by whole components: "/h/zz/a" begins with the characters of "/h/z" and
    // is still outside. A trailing slash on either side makes no difference. Dot components are
    // refused and not resolved, so even "/h/z/./a" gives nullopt although it names a place inside
    // the root.
    const Case cases[] = {
        {"/h/z", "/h/z/a", std::vector<fs::path>{"a"}},
        {"/h/z", "/h/z/a/nested/b", std::vector<fs::path>{"a", "nested", "b"}},
        {"/h/z/", "/h/z/a", std::vector<fs::path>{"a"}},
        {"rel/z", "rel/z/a/", std::vector<fs::path>{"a"}},
        {"/h/z", "/h/z", std::nullopt},
        {"/h/z", "/h/zz/a", std::nullopt},
        {"/h/z", "/h/a", std::nullopt},
        {"/h/z", "/h/z/a/../../x", std::nullopt},
        {"/h/z", "/h/z/./a", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relative_parts_below(c.root, c.target), c.parts) << c.root << " " << c.target;
    }
}

TEST_F(BelowRoot, RemovingATreeRemovesLinksInsideItAndNeverWhatTheyPointAt) {
    // Three links lead out of the tree at two depths: to a directory, to a file and to the whole
    // sentinel. A removal that descended through one of them would delete sentinel entries, and
    // the snapshot in TearDown would differ.
    fs::create_directory_symlink(sentinel() / "precious", perch() / "nested");
    fs::create_symlink(sentinel() / "file", perch() / "ready");
    fs::create_directory_symlink(sentinel(), perch() / "inbox" / "up");
    // The FIFO has no peer, so a removal that opened it could hang. It has to go by name alone.
    ASSERT_EQ(::mkfifo((perch() / "fifo").c_str(), 0600), 0);

    EXPECT_TRUE(remove_tree_below(root(), perch()));
    EXPECT_FALSE(path_exists(perch()));
}

TEST_F(BelowRoot, ATargetThatIsALinkLosesTheLinkOnly) {
    // Here the link is the last component of the target, which is allowed. A link in an earlier
    // component is refused, as NothingIsDoneThroughALinkOnTheWay checks.
    fs::create_directory_symlink(sentinel() / "precious", root() / "alias");
    EXPECT_TRUE(remove_tree_below(root(), root() / "alias"));
    EXPECT_FALSE(path_exists(root() / "alias"));

    fs::create_symlink(sentinel() / "file", perch() / "ready");
    EXPECT_TRUE(remove_file_below(root(), perch() / "ready"));
    EXPECT_FALSE(path_exists(perch() / "ready"));
}

TEST_F(BelowRoot, NothingIsDoneThroughALinkOnTheWay) {
    // "nested" and "inbox" are links out of the root; so is a whole perch.
    fs::create_directory_symlink(sentinel(), perch() / "nested");
    // The inbox from SetUp is empty, so a plain remove frees its name for the link made next.
    fs::remove(perch() / "inbox");
    fs::create_directory_symlink(sentinel() / "precious", perch() / "inbox");
    fs::create_directory_symlink(sentinel(), root() / "linked-perch");

    for (const fs::path& target :
         {perch() / "nested" / "precious", root() / "linked-perch" / "precious"}) {
        // Both targets resolve to the real directory sentinel/precious, so the refusals cannot
        // come from a missing path. Creating "new" there would add an entry that the TearDown
        // snapshot catches.
        EXPECT_FALSE(remove_tree_below(root(), target)) << target;
        EXPECT_FALSE(is_plain_dir_below(root(), target)) << target;
        EXPECT_FALSE(create_directories_below(root(), target / "new")) << target;
    }
    for (const fs::path& target : {perch() / "inbox" / "deep", root() / "linked-perch" / "file"}) {
        // The first target resolves to a directory, the second to the regular file holding
        // "sentinel bytes". Following the second link would delete that file, empty it or leave
        // "x" in it.
        EXPECT_FALSE(remove_file_below(root(), target)) << target;
        EXPECT_FALSE(write_empty_file_below(root(), target)) << target;
        EXPECT_FALSE(replace_file_below(root(), target, "x")) << target;
    }
    // Nothing called "poison" exists in the sentinel, so this covers creating a file through a
    // link, not just changing one.
    EXPECT_FALSE(write_empty_file_below(root(), root() / "linked-perch" / "poison"));
    // The root is not strictly below itself, so one call cannot delete the whole root.
    EXPECT_FALSE(remove_tree_below(root(), root()));
    EXPECT_FALSE(remove_tree_below(root(), sentinel()));
}

TEST_F(BelowRoot, AMarkerThatIsALinkOrAFifoIsReplacedByAFreshEmptyFile) {
    fs::create_symlink(sentinel() / "file", perch() / ".has-messages");
    // Opening a FIFO for writing normally waits until a reader appears, so a marker written by
    // simply opening this path could hang.
    ASSERT_EQ(::mkfifo((perch() / "poison").c_str(), 0600), 0);
    test::write_file(perch() / "ready", "old content");

    // Four starting states: a link, a FIFO, a file with content and nothing at all. Each must end
    // as the same empty file.
    for (const char* marker : {".has-messages", "poison", "ready", "new-marker"}) {
        EXPECT_TRUE(write_empty_file_below(root(), perch() / marker)) << marker;
        // This check is needed beside the next one, because is_regular_file follows links and
        // would accept a surviving link to sentinel/file.
        EXPECT_FALSE(is_link(perch() / marker)) << marker;
        EXPECT_TRUE(fs::is_regular_file(perch() / marker)) << marker;
        EXPECT_EQ(fs::file_size(perch() / marker), 0u) << marker;
    }
    // A directory in its place is left alone.
    EXPECT_FALSE(write_empty_file_below(root(), perch() / "inbox"));
    EXPECT_TRUE(fs::is_directory(perch() / "inbox"));
}

TEST_F(BelowRoot, AWriteThatFailsCarriesItsReason) {
    // Expected texts come from the C++ library for the errno value, so the test does not depend on
    // how a given system words its messages.
    const auto system = [](int code) { return std::generic_category().message(code); };
    struct Case {
        fs::path target;
        std::string empty_reason;
        ErrorCode empty_code;
        std::string replace_reason;
    };
    // Refused goes with the function's own wording, Io with a message from the system. The inbox
    // case differs between the two writers: the empty-file write says "is a directory" itself,
    // while the replacement reports the system's EISDIR.
    std::vector<Case> cases = {
        // A file where a directory should be: the system refuses.
        {perch() / "info.json" / "ready", system(ENOTDIR), ErrorCode::Io, system(ENOTDIR)},
        {perch() / "inbox", "is a directory", ErrorCode::Refused, system(EISDIR)},
        {sentinel() / "file", "not below the root", ErrorCode::Refused, "not below the root"},
    };
    // Permissions do not hold back the superuser.
    const bool superuser = ::geteuid() == 0;
    if (!superuser) {
        // Read and search without write permission: the directory can still be walked, but no
        // entry can be made in it, which gives EACCES.
        fs::permissions(perch() / "inbox", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back(
            {perch() / "inbox" / "ready", system(EACCES), ErrorCode::Io, system(EACCES)});
    }
    for (const Case& c : cases) {
        const auto empty = write_empty_file_below(root(), c.target);
        // Fatal, because error() is read on the next lines and only makes sense for a failed
        // result.
        ASSERT_TRUE(empty.is_err()) << c.target;
        EXPECT_EQ(empty.error().message, c.empty_reason) << c.target;
        EXPECT_EQ(empty.error().code, c.empty_code) << c.target;
        const auto replaced = replace_file_below(root(), c.target, "x");
        ASSERT_TRUE(replaced.is_err()) << c.target;
        EXPECT_EQ(replaced.error().message, c.replace_reason) << c.target;
    }
    // Gives the owner full access back, so the directory is an ordinary one again when the fixture
    // is torn down.
    if (!superuser) fs::permissions(perch() / "inbox", fs::perms::owner_all);
    EXPECT_EQ(test::read_file(perch() / "info.json"), "{}");
    // No failed write may leave a marker or a temporary file behind.
    EXPECT_TRUE(fs::is_empty(perch() / "inbox"));
}

TEST_F(BelowRoot, ReplacingAFileRenamesOverALinkInsteadOfWritingThroughIt) {
    fs::create_symlink(sentinel() / "file", perch() / ".session-cache");
    EXPECT_TRUE(replace_file_below(root(), perch() / ".session-cache", "line\n"));
    EXPECT_FALSE(is_link(perch() / ".session-cache"));
    EXPECT_EQ(test::read_file(perch() / ".session-cache"), "line\n");
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(perch())) ++entries;
    // SetUp made two of these entries and the replacement adds one; a leftover temporary file
    // would make it four.
    EXPECT_EQ(entries, 3u);  // inbox, info.json, .session-cache
}

TEST_F(BelowRoot, RemoveFileLeavesADirectoryAndAcceptsWhatIsAlreadyGone) {
    // The inbox is empty, so the refusal is about it being a directory, not about its contents.
    EXPECT_FALSE(remove_file_below(root(), perch() / "inbox"));
    EXPECT_TRUE(fs::is_directory(perch() / "inbox"));
    // A missing file counts as removed, so a removal can be repeated without an error.
    EXPECT_TRUE(remove_file_below(root(), perch() / "never-there"));
    // Neither "a" nor "b" exists yet, so one call has to make both levels.
    EXPECT_TRUE(create_directories_below(root(), perch() / "a" / "b"));
    EXPECT_TRUE(is_plain_dir_below(root(), perch() / "a" / "b"));
}

TEST(ReadFileBytes, OnlyRegularFilesUpToTheCap) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    // Links are followed when reading, so the type check must apply to what the link leads to.
    // Otherwise this path would wait on the FIFO and "zero" would never reach an end.
    fs::create_symlink(fifo, dir.path() / "to-fifo");
    // One byte over the cap is the smallest size refused and the next file the largest accepted,
    // so the limit is inclusive.
    test::write_file(dir.path() / "big", std::string(kMaxRecordBytes + 1, 'x'));
    test::write_file(dir.path() / "at-cap", std::string(kMaxRecordBytes, 'x'));
    test::write_file(dir.path() / "real", "bytes");
    fs::create_symlink(dir.path() / "real", dir.path() / "to-real");

    // None of these may block or read without end.
    for (const char* name : {"fifo", "zero", "to-fifo", "big", "missing"}) {
        // A wrong type, too large a size and a missing file all give the same nullopt, so a caller
        // cannot tell them apart.
        EXPECT_EQ(read_file_bytes(dir.path() / name), std::nullopt) << name;
    }
    EXPECT_EQ(read_file_bytes(dir.path()), std::nullopt);
    EXPECT_EQ(read_file_bytes(dir.path() / "at-cap")->size(), kMaxRecordBytes);
    EXPECT_EQ(read_file_bytes(dir.path() / "real"), "bytes");
    EXPECT_EQ(read_file_bytes(dir.path() / "to-real"), "bytes");  // reading follows links
    // "bytes" is five bytes long, so a cap of 4 refuses the file. The content is never cut down to
    // "byte".
    EXPECT_EQ(read_file_bytes(dir.path() / "real", 4), std::nullopt);
}

TEST(RecordPids, ANumberAboveThirtyTwoBitsIsNeverAPidToSignal) {
    test::TempDir dir;
    // The number is spliced in as text, so a test can write values wider than 32 bits.
    const auto record_with_pid = [&](const std::string& pid) {
        test::write_file(dir.path() / "info.json", "{\"pid\":" + pid + "}");
    };
    record_with_pid("4294967301");             // 2^32 + 5
    EXPECT_EQ(read_info_pid(dir.path()), 5u);  // the probes keep the low 32 bits
    // 4294967301 - 4294967296 = 5, so a signal sent to the shortened number would reach process 5,
    // which has nothing to do with the record.
    EXPECT_EQ(read_info_pid_to_signal(dir.path()), std::nullopt);
    record_with_pid("4294967295");
    // 2^32 - 1 is the largest value that fits in 32 bits and is returned unchanged.
    EXPECT_EQ(read_info_pid_to_signal(dir.path()), 4294967295u);
    record_with_pid("1234");
    EXPECT_EQ(read_info_pid_to_signal(dir.path()), 1234u);
}

}  // namespace
}  // namespace zib
