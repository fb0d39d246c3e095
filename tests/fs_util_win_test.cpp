// The link-safe file operations on Windows, against real files, directories
// and links: whatever a link leads to outside the root is never written or
// deleted, and the bounded read refuses what is not a regular file.

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/fs_util.h"
#include "support/test_support.h"
#include "support/win_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::has_reparse_point;
using test::kNoLinks;
using test::LinkKind;
using test::make_link;
using test::present;
using test::under_wine;

DWORD attributes_of(const fs::path& p) {
    // A missing path gives INVALID_FILE_ATTRIBUTES, which has all bits set, so callers need a path
    // that exists. For a link the call reports the link's own attributes, not the target's.
    return ::GetFileAttributesW(p.c_str());
}

std::set<std::wstring> names_in(const fs::path& dir) {
    // Lists one level only, names without contents. The names stay wide, so those outside ASCII
    // compare exactly, and the set makes the listing order irrelevant.
    std::set<std::wstring> names;
    std::error_code ec;
    // Errors go into ec instead of being thrown: a directory that cannot be opened gives an empty
    // set, and a failed increment ends the loop with the names found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(it->path().filename().native());
    }
    return names;
}

// A handle held as another program would hold it, closed when it goes.
class HeldOpen {
  public:
    // OPEN_EXISTING never creates the file. The share argument states what other openers may do
    // while this handle lives, and that is what the tests vary. A failed open does not throw, so
    // callers must check ok() before relying on the hold.
    HeldOpen(const fs::path& p, DWORD access, DWORD share)
        : h_(::CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~HeldOpen() {
        if (ok()) ::CloseHandle(h_);
    }
    // A copy would close the same handle a second time.
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_;
};

void set_read_only(const fs::path& p) {
    // The bit is added to the attributes already there, so the others are kept. This works for
    // files and directories alike. A fatal ASSERT needs a void function and leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(::SetFileAttributesW(p.c_str(), attributes_of(p) | FILE_ATTRIBUTE_READONLY));
}

// A root inside a temporary directory, and beside it (outside the root) a
// directory with one file that no operation may touch.
class FsUtilWin : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root);
        // No call makes the outside directory first: write_file creates missing parent
        // directories, and other tests here rely on that too.
        test::write_file(outside / "keep.txt", "keep");
    }

    // The directory outside is exactly as it was made.
    void expect_outside_intact() const {
        // Names show an entry added or deleted, and the bytes show a change made in place. Tests
        // call this themselves after the operations that could have reached outside.
        EXPECT_EQ(names_in(outside), std::set<std::wstring>{L"keep.txt"});
        EXPECT_EQ(read_file_bytes(outside / "keep.txt"), "keep");
    }

    // Must stay declared before root and outside: members are initialised in declaration order,
    // and both of those read tmp.path().
    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path outside = tmp.path() / "outside";
};

// Every operation below the root, as a yes or no.
struct NamedOp {
    const char* name;
    // Takes the root first and the target second, in the same order as the functions it wraps.
    std::function<bool(const fs::path&, const fs::path&)> run;
};

// The refusal tests run all their targets through this list, so an operation added here is covered
// by them at once. The two file writers return a result that carries an error, and their lambdas
// reduce it to is_ok().
std::vector<NamedOp> every_operation() {
    return {
        {"remove_tree_below", remove_tree_below},
        {"remove_file_below", remove_file_below},
        {"write_empty_file_below",
         [](const fs::path& r, const fs::path& t) { return write_empty_file_below(r, t).is_ok(); }},
        {"replace_file_below",
         [](const fs::path& r, const fs::path& t) {
             // "new" differs from the contents the refusal tests put in their files, so a write
             // that got through would show in the bytes.
             return replace_file_below(r, t, "new").is_ok();
         }},
        {"create_directories_below", create_directories_below},
        {"is_plain_dir_below", is_plain_dir_below},
    };
}

TEST_F(FsUtilWin, ReadFileBytesReadsRegularFilesUpToTheCap) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t cap;
        bool readable;
    };
    // The cap is inclusive: 16 bytes at a cap of 16 are read, 17 are refused outright and not cut
    // short. The binary case passes its length, 8, because a plain literal would end at the NUL.
    // Its "d" is a separate literal because it would otherwise count as another hex digit of the
    // escape before it.
    const Case cases[] = {
        {"at the cap", std::string(16, 'x'), 16, true},
        {"one over the cap", std::string(17, 'x'), 16, false},
        {"empty", "", 16, true},
        // No text-mode translation: CR LF, NUL and Ctrl-Z come back as they are.
        {"binary",
         std::string("a\r\nb\0c\x1a"
                     "d",
                     8),
         16, true},
        {"beyond one read buffer", std::string(100000, 'y'), kMaxRecordBytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root / "file.bin";
        test::write_file(file, c.content);
        const auto bytes = read_file_bytes(file, c.cap);
        if (c.readable) {
            // Compares the optional itself, so the empty file must give an empty string and not
            // nullopt.
            EXPECT_EQ(bytes, c.content);
        } else {
            EXPECT_FALSE(bytes.has_value());
        }
    }
    EXPECT_FALSE(read_file_bytes(root / "missing").has_value());
    EXPECT_FALSE(read_file_bytes(root).has_value());

    // A file another program holds open for writing is still read.
    const fs::path held = root / "held.txt";
    test::write_file(held, "held");
    // Windows checks sharing both ways: the reader must itself allow FILE_SHARE_WRITE, because
    // this handle already has write access. A reader that shared only reading would fail to open
    // the file.
    const HeldOpen writer(held, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(read_file_bytes(held), "held");
}

TEST_F(FsUtilWin, ReadFileBytesRefusesDevicesAndPipesWithoutBlocking) {
    // Reading NUL ends at once with no data, so without a check of the file type this would look
    // like an empty file.
    EXPECT_FALSE(read_file_bytes(L"NUL").has_value());

    // A pipe that never sends anything: a read from it would wait forever.
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\zib-fs-util-test-" + std::to_wstring(::GetCurrentProcessId());
    // Outbound on the server side means a client may open the pipe for reading. The process id in
    // the name keeps test runs going on at the same time from meeting on one pipe.
    const HANDLE server = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Runs on its own thread, so that a read that hangs can be noticed from here.
    auto read = std::async(std::launch::async, [&] { return read_file_bytes(pipe_name); });
    // The 30 seconds pass only if the read hangs. Both get() and the destructor of a future from
    // std::async wait for the thread, so the pipe has to be closed before either of them.
    const bool finished = read.wait_for(30s) == std::future_status::ready;
    // Ends a read that does wait, so that the test itself ends.
    ::CloseHandle(server);
    EXPECT_TRUE(finished) << "the read waited on the pipe";
    EXPECT_FALSE(read.get().has_value());
}

TEST_F(FsUtilWin, TargetsNotBelowTheRootAreRefusedByEveryOperation) {
    test::write_file(root / "file.txt", "data");
    // The root itself, a path outside, and one that climbs out with "..". The path with "." names
    // a file that exists inside the root and is refused all the same.
    const fs::path targets[] = {
        root,
        outside / "keep.txt",
        root / ".." / "outside" / "keep.txt",
        root / "." / "file.txt",
        // Through a file, and into a file's data stream.
        root / "file.txt" / "x",
        root / "file.txt:stream",
    };
    for (const fs::path& target : targets) {
        for (const NamedOp& op : every_operation()) {
            // The traces add the operation and the target to a failure message, which the bare
            // EXPECT_FALSE would not name.
            SCOPED_TRACE(op.name);
            SCOPED_TRACE(target.string());
            EXPECT_FALSE(op.run(root, target));
        }
    }
    // Checked after all 36 calls, six operations on six targets: nothing was created beside the
    // file and nothing was deleted.
    EXPECT_EQ(names_in(root), std::set<std::wstring>{L"file.txt"});
    EXPECT_EQ(read_file_bytes(root / "file.txt"), "data");
    // A directory listing does not show data streams, so names_in could not reveal one that had
    // been written. This read looks for it directly.
    EXPECT_FALSE(read_file_bytes(root / "file.txt:stream").has_value());
    expect_outside_intact();
}

TEST_F(FsUtilWin, LinksOnTheWayAreRefusedByEveryOperation) {
    fs::create_directories(root / "a");
    // A relative link target is resolved from the directory that holds the link: one step up from
    // root is the temporary directory, where outside lies. The link in "a" sits one level deeper
    // and needs two steps.
    const LinkKind kind = make_link(root / "hop", "../outside", true);
    // Without links the targets below would merely be missing paths, and refusals of those would
    // say nothing about links.
    if (kind == LinkKind::none) GTEST_SKIP() << kNoLinks;
    ASSERT_NE(make_link(root / "a" / "hop", "../../outside", true), LinkKind::none);

    // Behind each link there is a file that exists and a name that does not, so deleting,
    // overwriting and creating could all do damage if the link were followed.
    const fs::path targets[] = {
        root / "hop" / "keep.txt",       root / "hop" / "new",
        root / "hop" / "new" / "deeper", root / "a" / "hop" / "keep.txt",
        root / "a" / "hop" / "new",
    };
    for (const fs::path& target : targets) {
        for (const NamedOp& op : every_operation()) {
            SCOPED_TRACE(op.name);
            SCOPED_TRACE(target.string());
            EXPECT_FALSE(op.run(root, target));
            // Checked after each single call, so the traces point at the operation that reached
            // outside.
            expect_outside_intact();
        }
    }
    // A link is not a plain directory, even where it leads to one.
    EXPECT_FALSE(is_plain_dir_below(root, root / "hop"));
    // The link leads to a directory that exists, yet that does not count as the directory having
    // been made.
    EXPECT_FALSE(create_directories_below(root, root / "a" / "hop"));
    expect_outside_intact();
}

TEST_F(FsUtilWin, RemoveTreeBelowDeletesEverythingInside) {
    // A name outside ASCII shows that the removal keeps wide paths intact on its way down.
    const fs::path tree = root / L"tr\u00e9e-\u65e5\u672c";
    test::write_file(tree / "a.txt", "a");
    test::write_file(tree / "sub" / "b.txt", "b");
    test::write_file(tree / "sub" / "deep" / "er" / "c.txt", "c");
    fs::create_directories(tree / "empty");
    test::write_file(tree / "ro" / "read-only.txt", "r");
    // Windows refuses to delete an entry marked read-only, so the removal has to deal with the
    // attribute on the file and on the directory that holds it.
    set_read_only(tree / "ro" / "read-only.txt");
    set_read_only(tree / "ro");

    EXPECT_TRUE(remove_tree_below(root, tree));
    EXPECT_FALSE(present(tree));
    // An empty root also rules out leftovers under another name.
    EXPECT_TRUE(names_in(root).empty());

    // A plain file at the target goes; nothing there is success.
    test::write_file(root / "plain.txt", "p");
    EXPECT_TRUE(remove_tree_below(root, root / "plain.txt"));
    EXPECT_FALSE(present(root / "plain.txt"));
    EXPECT_TRUE(remove_tree_below(root, root / "missing"));
    EXPECT_TRUE(present(root));
}

TEST_F(FsUtilWin, RemoveTreeBelowRemovesLinksWithoutFollowingThem) {
    const fs::path tree = root / "tree";
    test::write_file(tree / "a.txt", "a");
    test::write_file(tree / "sub" / "b.txt", "b");
    // From tree/sub it takes three steps up to reach the temporary directory, and from tree itself
    // two, as for the file link below.
    const LinkKind kind = make_link(tree / "sub" / "dirlink", "../../../outside", true);
    if (kind == LinkKind::none) GTEST_SKIP() << kNoLinks;
    // All links must be of one kind, because the expectations further down are chosen by that
    // single value.
    ASSERT_EQ(make_link(tree / "filelink", "../../outside/keep.txt", false), kind);
    ASSERT_EQ(make_link(root / "direct", "../outside", true), kind);

    const bool removed = remove_tree_below(root, tree);
    // Comes before the branch because it must hold for both kinds of link.
    expect_outside_intact();
    // A reparse point can be deleted as an entry of its own, so the whole tree goes. With a host
    // link the removal reports failure and the link stays.
    if (kind == LinkKind::reparse_point) {
        EXPECT_TRUE(removed);
        EXPECT_FALSE(present(tree));
    } else {
        // The links stay; everything else goes.
        EXPECT_FALSE(removed);
        // "sub" remains only because it still holds dirlink. Both a.txt and b.txt are gone, so the
        // removal carries on past an entry it cannot delete.
        EXPECT_EQ(names_in(tree), (std::set<std::wstring>{L"filelink", L"sub"}));
        EXPECT_EQ(names_in(tree / "sub"), std::set<std::wstring>{L"dirlink"});
    }

    // A link at the target itself.
    const bool removed_direct = remove_tree_below(root, root / "direct");
    expect_outside_intact();
    // The return value and what is left on disk must agree: false goes with a link that is still
    // there.
    EXPECT_EQ(removed_direct, kind == LinkKind::reparse_point);
    EXPECT_EQ(present(root / "direct"), kind == LinkKind::host_link);
}

TEST_F(FsUtilWin, RemoveFileBelowDeletesFilesAndLeavesDirectories) {
    test::write_file(root / "file.txt", "f");
    test::write_file(root / "read-only.txt", "r");
    set_read_only(root / "read-only.txt");
    test::write_file(root / "dir" / "inside.txt", "i");

    EXPECT_TRUE(remove_file_below(root, root / "file.txt"));
    // The read-only attribute must not stop the deletion.
    EXPECT_TRUE(remove_file_below(root, root / "read-only.txt"));
    // A missing file is success, as it is for remove_tree_below.
    EXPECT_TRUE(remove_file_below(root, root / "missing"));
    EXPECT_FALSE(remove_file_below(root, root / "dir"));
    EXPECT_EQ(names_in(root), std::set<std::wstring>{L"dir"});
    EXPECT_EQ(read_file_bytes(root / "dir" / "inside.txt"), "i");
}

TEST_F(FsUtilWin, RemoveFileBelowRemovesLinksThemselves) {
    const LinkKind kind = make_link(root / "dirlink", "../outside", true);
    if (kind == LinkKind::none) GTEST_SKIP() << kNoLinks;
    ASSERT_EQ(make_link(root / "filelink", "../outside/keep.txt", false), kind);
    for (const char* name : {"dirlink", "filelink"}) {
        SCOPED_TRACE(name);
        // A link to a directory is removed like a file, although a real directory is refused. Only
        // host links stay, and then the result is false.
        EXPECT_EQ(remove_file_below(root, root / name), kind == LinkKind::reparse_point);
        EXPECT_EQ(present(root / name), kind == LinkKind::host_link);
        expect_outside_intact();
    }
}

TEST_F(FsUtilWin, WriteEmptyFileBelowLeavesAnEmptyRegularFile) {
    struct Case {
        const char* name;
        // Puts the target into its starting state before the operation runs.
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}},
        {"a file with content", [](const fs::path& p) { test::write_file(p, "old content"); }},
        {"a read-only file",
         [](const fs::path& p) {
             test::write_file(p, "old content");
             set_read_only(p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / "marker";
        c.make(target);
        EXPECT_TRUE(write_empty_file_below(root, target));
        EXPECT_EQ(read_file_bytes(target), "");
        ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        // Each case must start with nothing at the target. The attributes are reset just before,
        // so that a read-only bit cannot block this removal.
        fs::remove(target);
    }

    // A marker another program holds open, sharing reads and writes but not
    // deletion, is cut in place.
    const fs::path held = root / "held";
    test::write_file(held, "old content");
    {
        // Without FILE_SHARE_DELETE, Windows lets nobody delete or rename the file while this
        // handle is open, so replacing it is impossible and only truncation is left. The block
        // closes the handle before the test goes on.
        const HeldOpen other(held, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(other.ok());
        EXPECT_TRUE(write_empty_file_below(root, held));
        EXPECT_EQ(read_file_bytes(held), "");
    }

    // A directory stays; a missing parent is not made.
    test::write_file(root / "dir" / "inside.txt", "i");
    EXPECT_FALSE(write_empty_file_below(root, root / "dir"));
    EXPECT_EQ(read_file_bytes(root / "dir" / "inside.txt"), "i");
    EXPECT_FALSE(write_empty_file_below(root, root / "no-parent" / "marker"));
    // A refused write must not leave a newly made parent directory behind.
    EXPECT_FALSE(present(root / "no-parent"));
}

TEST_F(FsUtilWin, WriteEmptyFileBelowNeverWritesThroughALink) {
    const LinkKind kind = make_link(root / "dirlink", "../outside", true);
    if (kind == LinkKind::none) GTEST_SKIP() << kNoLinks;
    ASSERT_EQ(make_link(root / "filelink", "../outside/keep.txt", false), kind);
    for (const char* name : {"dirlink", "filelink"}) {
        SCOPED_TRACE(name);
        const fs::path target = root / name;
        const bool written = write_empty_file_below(root, target).is_ok();
        // Comes before the result is judged: outside must be intact whether the write succeeded or
        // not.
        expect_outside_intact();
        if (kind == LinkKind::reparse_point) {
            // The link is replaced by a fresh file.
            EXPECT_TRUE(written);
            // Needed beside the read below, because read_file_bytes follows links and cannot
            // itself tell a fresh file from a link.
            EXPECT_FALSE(is_link(target));
            EXPECT_EQ(read_file_bytes(target), "");
        } else {
            // A host link cannot be replaced here, so the write must fail and not go through it.
            EXPECT_FALSE(written);
        }
    }
}

TEST_F(FsUtilWin, ReplaceFileBelowRenamesAFreshFileIntoPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}},
        {"a file", [](const fs::path& p) { test::write_file(p, "old content, longer"); }},
        {"a read-only file",
         [](const fs::path& p) {
             test::write_file(p, "old content, longer");
             set_read_only(p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / "record.json";
        c.make(target);
        EXPECT_TRUE(replace_file_below(root, target, "new"));
        // The old content is longer than "new", so a file overwritten in place without being cut
        // would show a tail of old bytes.
        EXPECT_EQ(read_file_bytes(target), "new");
        // No temporary file is left beside it.
        EXPECT_EQ(names_in(root), std::set<std::wstring>{L"record.json"});
        ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove(target);
    }

    // A directory is not replaced, and the temporary file goes again.
    test::write_file(root / "dir" / "inside.txt", "i");
    // The directory holds a file, and the check of inside.txt below shows that its contents
    // survive the refusal.
    EXPECT_FALSE(replace_file_below(root, root / "dir", "new"));
    EXPECT_EQ(names_in(root), std::set<std::wstring>{L"dir"});
    EXPECT_EQ(read_file_bytes(root / "dir" / "inside.txt"), "i");
}

TEST_F(FsUtilWin, ReplaceFileBelowReplacesLinksThemselves) {
    const LinkKind kind = make_link(root / "dirlink", "../outside", true);
    if (kind == LinkKind::none) GTEST_SKIP() << kNoLinks;
    ASSERT_EQ(make_link(root / "filelink", "../outside/keep.txt", false), kind);

    // A rename replaces a link to a file on every system.
    EXPECT_TRUE(replace_file_below(root, root / "filelink", "new"));
    expect_outside_intact();
    // If the link were still there, the read on the next line could return "new" from a file
    // written through it.
    EXPECT_FALSE(is_link(root / "filelink"));
    EXPECT_EQ(read_file_bytes(root / "filelink"), "new");

    // Replacing a link to a directory depends on the link kind, so the result is kept and judged
    // after the check of outside.
    const bool replaced = replace_file_below(root, root / "dirlink", "new").is_ok();
    expect_outside_intact();
    if (kind == LinkKind::reparse_point) {
        EXPECT_TRUE(replaced);
        EXPECT_FALSE(is_link(root / "dirlink"));
        EXPECT_EQ(read_file_bytes(root / "dirlink"), "new");
    } else {
        EXPECT_FALSE(replaced);
    }
    // Both names remain in either branch, and no temporary file is left, even where the
    // replacement failed.
    EXPECT_EQ(names_in(root), (std::set<std::wstring>{L"dirlink", L"filelink"}));
}

TEST_F(FsUtilWin, CreateDirectoriesBelowMakesPlainDirectories) {
    const fs::path deep = root / "a" / L"\u00e9t\u00e9" / "c";
    // False before the call, so the later true results come from the directories it makes.
    EXPECT_FALSE(is_plain_dir_below(root, deep));
    EXPECT_TRUE(create_directories_below(root, deep));
    // The second call finds everything in place and must still succeed, so callers need not check
    // first.
    EXPECT_TRUE(create_directories_below(root, deep));
    // Each level is checked, not only the deepest one, as all three had to be created.
    for (const fs::path& dir : {root / "a", root / "a" / L"\u00e9t\u00e9", deep}) {
        EXPECT_TRUE(is_plain_dir_below(root, dir));
    }

    // A file in the way.
    test::write_file(root / "file", "f");
    EXPECT_FALSE(create_directories_below(root, root / "file"));
    // A file in the middle of the path is refused too, and it must not be replaced by a directory.
    EXPECT_FALSE(create_directories_below(root, root / "file" / "x"));
    EXPECT_FALSE(is_plain_dir_below(root, root / "file"));
    EXPECT_EQ(read_file_bytes(root / "file"), "f");
}

TEST_F(FsUtilWin, IsLinkTellsLinksFromWhatTheyLeadTo) {
    test::write_file(root / "file.txt", "f");
    EXPECT_FALSE(is_link(root / "file.txt"));
    EXPECT_FALSE(is_link(root));
    // A missing path is simply not a link; no error is raised.
    EXPECT_FALSE(is_link(root / "missing"));

    const LinkKind kind = make_link(root / "dirlink", "../outside", true);
    if (kind == LinkKind::none) GTEST_SKIP() << kNoLinks;
    ASSERT_EQ(make_link(root / "filelink", "../outside/keep.txt", false), kind);
    EXPECT_TRUE(is_link(root / "dirlink"));
    EXPECT_TRUE(is_link(root / "filelink"));
    // What they lead to, and a file reached through a link, are no links.
    EXPECT_FALSE(is_link(outside));
    EXPECT_FALSE(is_link(outside / "keep.txt"));
    // Only the last component is judged: the path passes through a link but ends at a regular
    // file. To learn whether a link lies on the way, is_link would have to be asked about each
    // component.
    EXPECT_FALSE(is_link(root / "dirlink" / "keep.txt"));
    // A read follows a link.
    EXPECT_EQ(read_file_bytes(root / "filelink"), "keep");
}

}  // namespace
}  // namespace zib
