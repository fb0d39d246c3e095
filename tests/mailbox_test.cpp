/*
 * Drives the spool of a perch through real takes, peeks and appends, then checks the outcome by
 * reading the SQLite file and the marker file directly. A take claims rows, runs the hand-over
 * callback with no lock held, and afterwards marks the rows delivered or gives the claims back.
 * The helpers at the top make that middle step observable: one records what was handed over, one
 * holds a hand-over still between threads, and one makes the engine's writes fail on demand. The
 * fixture supplies a temporary home in which separate ids give separate spools, so message ids can
 * be written as plain numbers. Tests that insert rows by raw SQL first let the spool create its
 * tables, and set the marker themselves when they need it.
 */
#include "home/mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// What a reader saw: every list handed over, in order.
struct Reader {
    // The answer of the hand-over. True lets the take mark the messages delivered; false refuses
    // them, and the take releases its claim.
    bool accept = true;
    // One entry per call of the hand-over, so an empty list proves that a take found nothing and
    // did not call back at all.
    std::vector<std::vector<SpoolMessage>> calls;

    // The callback holds a pointer to this Reader, which therefore has to outlive the take and
    // must not move meanwhile. It reads `accept` when it runs, not when it is made.
    HandOver hand_over() {
        return [this](const std::vector<SpoolMessage>& messages) {
            calls.push_back(messages);
            return accept;
        };
    }
};

// A request without designated initializers, which some compilers warn
// about when members are left out.
TakeRequest request(std::optional<std::string> from = std::nullopt, std::int64_t after_id = 0,
                    std::size_t limit = 0) {
    // The defaults ask for everything: no sender filter, ids above 0, and a limit of 0, which
    // means no limit. A missing sender differs from an empty one: nullopt matches any sender,
    // while "" is a filter for messages whose sender is the empty string.
    TakeRequest r;
    r.from = std::move(from);
    r.after_id = after_id;
    r.limit = limit;
    return r;
}

// Works on a copy, so a test can peek with a request and then take with the same one unchanged.
TakeRequest peek_of(TakeRequest r) {
    r.peek = true;
    return r;
}

// Where a hand-over waits until the test lets it go on.
class Gate {
  public:
    // Called on the reader's thread from inside the hand-over. It announces the arrival before it
    // sleeps, so the test knows that the claim is made and the hand-over is under way. If the gate
    // is already open, the wait ends at once.
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Called on the test's thread. The predicate covers both an arrival that came before this call
    // and a spurious wake-up.
    void wait_for_arrival() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return arrived_; });
    }
    // Opening twice does no harm: the flag stays set. OpenAndJoin relies on this when a test has
    // already opened the gate itself.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    // Guards both flags below. They are changed under the lock, so a notification cannot fall
    // between a waiter's check and its sleep.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags go from false to true and are not reset, so a gate serves a single hand-over.
    bool arrived_ = false;
    bool open_ = false;
};

// Opens the gate and joins the thread however the test leaves the scope.
struct OpenAndJoin {
    Gate& gate;
    std::thread& thread;
    // The order matters: a thread still waiting at the gate would never end, and joining it first
    // would block the test for good. The join itself is needed because destroying a joinable
    // std::thread terminates the process. An object of this type must be declared after the gate
    // and the thread, so that it is destroyed before them.
    ~OpenAndJoin() {
        gate.open();
        if (thread.joinable()) thread.join();
    }
};

// While it lives, the default database engine file layer of this process
// passes everything to the one it replaced, but for writes while `full` is
// set, which fail as on a full disk.
class FullDisk {
  public:
    // Starting from a copy of the real layer leaves every entry but the opening of files as it
    // was. The engine allocates `szOsFile` bytes for a file, so the size covers our File and,
    // behind it, the real layer's own structure.
    FullDisk() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
        vfs_.zName = "zib-test-full-disk";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &FullDisk::open;
        // The 1 makes this layer the default. Connections opened from now on without naming a
        // layer go through it; those already open keep the layer they started with.
        sqlite3_vfs_register(&vfs_, 1);
    }
    // Makes the real layer the default again. Files opened through this object point back to it,
    // so their connections have to be closed before it goes.
    ~FullDisk() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    // The engine holds the address of `vfs_`, and `pAppData` points to this object; a copy would
    // carry pointers to the original.
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Atomic because one thread may clear it while another is inside an engine write that reads
    // it.
    std::atomic<bool> full{false};

  private:
    // The engine's file of this layer, the real layer's file right after it.
    struct alignas(8) File {
        // Must stay the first member: the engine knows the file by a pointer to this part, and
        // `file()` casts that pointer back to the whole File.
        sqlite3_file base;
        // A table per file, since the real layer may use different method tables for different
        // files. `base.pMethods` points here once the file is open.
        sqlite3_io_methods methods;
        // The replacement methods are plain function pointers and can capture nothing, so they
        // find the `full` switch through this pointer.
        FullDisk* owner;
        // The real file begins sizeof(File) bytes after this object, in the extra room asked for
        // through `szOsFile`. The alignment of 8 makes that size a multiple of 8, which keeps the
        // structure behind it aligned too.
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return file(f)->real(); }

    // Opens the real file in the space behind ours, then gives the engine a method table whose
    // entries forward to it. From then on the engine sees our structure, and the real layer sees
    // its own.
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* out, int flags,
                    int* out_flags) {
        auto* self = static_cast<FullDisk*>(vfs->pAppData);
        File* f = file(out);
        f->owner = self;
        const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
        // The test is on the method table, not on the result code: the engine closes a file whose
        // `pMethods` is set even when opening failed. With no real table there is nothing to
        // close, so ours must be null as well.
        if (f->real()->pMethods == nullptr) {
            out->pMethods = nullptr;
            return rc;
        }
        // Copying the table keeps the real `iVersion`, from which the engine tells which of the
        // later methods it may call. The entries are then replaced, because the real methods would
        // misread our File as their own structure.
        f->methods = *f->real()->pMethods;
        f->methods.xClose = [](sqlite3_file* p) { return real(p)->pMethods->xClose(real(p)); };
        f->methods.xRead = [](sqlite3_file* p, void* buf, int n, sqlite3_int64 at) {
            return real(p)->pMethods->xRead(real(p), buf, n, at);
        };
        f->methods.xWrite = [](sqlite3_file* p, const void* buf, int n, sqlite3_int64 at) {
            // Returns before the real file is touched, so nothing is partly written. Reads, locks
            // and syncs still pass, which lets a connection read and take its lock on the "full"
            // disk and fail only where it writes.
            if (file(p)->owner->full.load()) return SQLITE_FULL;
            return real(p)->pMethods->xWrite(real(p), buf, n, at);
        };
        f->methods.xTruncate = [](sqlite3_file* p, sqlite3_int64 size) {
            return real(p)->pMethods->xTruncate(real(p), size);
        };
        f->methods.xSync = [](sqlite3_file* p, int how) {
            return real(p)->pMethods->xSync(real(p), how);
        };
        f->methods.xFileSize = [](sqlite3_file* p, sqlite3_int64* size) {
            return real(p)->pMethods->xFileSize(real(p), size);
        };
        f->methods.xLock = [](sqlite3_file* p, int lock) {
            return real(p)->pMethods->xLock(real(p), lock);
        };
        f->methods.xUnlock = [](sqlite3_file* p, int lock) {
            return real(p)->pMethods->xUnlock(real(p), lock);
        };
        f->methods.xCheckReservedLock = [](sqlite3_file* p, int* out_held) {
            return real(p)->pMethods->xCheckReservedLock(real(p), out_held);
        };
        f->methods.xFileControl = [](sqlite3_file* p, int op, void* arg) {
            return real(p)->pMethods->xFileControl(real(p), op, arg);
        };
        f->methods.xSectorSize = [](sqlite3_file* p) {
            return real(p)->pMethods->xSectorSize(real(p));
        };
        f->methods.xDeviceCharacteristics = [](sqlite3_file* p) {
            return real(p)->pMethods->xDeviceCharacteristics(real(p));
        };
        // The shared memory methods belong to version 2 of the table. In a version 1 table they
        // are not in use, and a forwarder would have no real method to call.
        if (f->methods.iVersion >= 2) {
            f->methods.xShmMap = [](sqlite3_file* p, int page, int size, int extend,
                                    void volatile** at) {
                return real(p)->pMethods->xShmMap(real(p), page, size, extend, at);
            };
            f->methods.xShmLock = [](sqlite3_file* p, int offset, int n, int how) {
                return real(p)->pMethods->xShmLock(real(p), offset, n, how);
            };
            f->methods.xShmBarrier = [](sqlite3_file* p) {
                real(p)->pMethods->xShmBarrier(real(p));
            };
            f->methods.xShmUnmap = [](sqlite3_file* p, int drop) {
                return real(p)->pMethods->xShmUnmap(real(p), drop);
            };
        }
        // The same holds for the memory-mapped page methods, which came with version 3.
        if (f->methods.iVersion >= 3) {
            f->methods.xFetch = [](sqlite3_file* p, sqlite3_int64 at, int n, void** out_page) {
                return real(p)->pMethods->xFetch(real(p), at, n, out_page);
            };
            f->methods.xUnfetch = [](sqlite3_file* p, sqlite3_int64 at, void* page) {
                return real(p)->pMethods->xUnfetch(real(p), at, page);
            };
        }
        // Set last, when the table is complete. The result code of the real open is passed on
        // unchanged.
        out->pMethods = &f->methods;
        return rc;
    }

    // Declared before `vfs_` on purpose: members are initialised in order of declaration, and
    // `vfs_` is copied from what this points to.
    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
};

// Keeps the order of the list, so comparing the result with a list of ids checks the order of
// delivery as well.
std::vector<std::int64_t> ids_of(const std::vector<SpoolMessage>& messages) {
    std::vector<std::int64_t> ids;
    for (const SpoolMessage& m : messages) ids.push_back(m.id);
    return ids;
}

// A perch is named by its id, "alpha" unless a test says otherwise. Tests that run a table of
// cases use one id per case, so each case meets a fresh spool whose message ids begin at 1.
class MailboxTest : public ::testing::Test {
  protected:
    Perch perch(const std::string& id = "alpha") { return resolve_perch(home_.home(), id); }
    fs::path spool_file(const std::string& id = "alpha") { return perch(id).dir / "spool.db"; }
    fs::path marker(const std::string& id = "alpha") { return perch(id).dir / ".has-messages"; }

    // The assertion leaves only this helper when it fails; the calling test goes on and reports
    // the failure along with its own.
    void enqueue(const std::string& from, const std::string& text,
                 const std::string& id = "alpha") {
        auto sent = spool_enqueue(perch(id), from, text);
        ASSERT_TRUE(sent.is_ok()) << sent.error().message;
    }

    // Appends the messages in one commit through a connection of its own.
    void append(const std::vector<IncomingMessage>& messages, const std::string& id = "alpha") {
        const Perch target = perch(id);
        auto db = open_spool(target.zibery, target.dir);
        ASSERT_TRUE(db.is_ok()) << db.error().message;
        auto appended = spool_append_all(db.value(), target, messages);
        ASSERT_TRUE(appended.is_ok()) << appended.error().message;
    }

    // A take that fails is recorded as a test failure and yields an empty list, so the caller's
    // checks can still run. Tests that expect an error call spool_take directly.
    std::vector<SpoolMessage> take(const TakeRequest& request, Reader& reader,
                                   const std::string& id = "alpha") {
        auto taken = spool_take(perch(id), request, reader.hand_over());
        EXPECT_TRUE(taken.is_ok()) << taken.error().message;
        return taken.is_ok() ? taken.value() : std::vector<SpoolMessage>{};
    }

    // Ids of the rows that are still delivered = 0 / have delivered = 1.
    std::vector<std::string> ids_where(const std::string& condition,
                                       const std::string& id = "alpha") {
        // Reads the table itself rather than asking the spool, so claims and delivered rows are
        // visible too. The condition is pasted into the statement as SQL, and the ids come back as
        // text.
        std::vector<std::string> ids;
        for (const auto& row : test::sql_rows(
                 spool_file(id), "SELECT id FROM messages WHERE " + condition + " ORDER BY id")) {
            ids.push_back(row[0]);
        }
        return ids;
    }

    // Counts undelivered messages, including those a reader has claimed but not yet marked. An
    // error gives -1, which no real count can equal.
    std::int64_t pending(const std::string& id = "alpha") {
        auto count = spool_pending_count(perch(id));
        EXPECT_TRUE(count.is_ok());
        return count.is_ok() ? count.value() : -1;
    }

    test::TempHome home_;
};

TEST_F(MailboxTest, TakeHandsOverInIdOrderOnceAndPeekChangesNothing) {
    // The two clock readings enclose the enqueues. Times are in whole seconds, so the checks below
    // allow equality at both ends and hold even if the second changes in between.
    const std::uint64_t before = unix_now_secs();
    enqueue("a", "one");
    enqueue("b", "two");
    enqueue("a", "three");
    const std::uint64_t after = unix_now_secs();

    Reader peeker;
    auto peeked = take(peek_of(request()), peeker);
    ASSERT_EQ(peeker.calls.size(), 1u);
    EXPECT_EQ(peeker.calls[0], peeked);
    EXPECT_EQ(ids_of(peeked), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(ids_where("delivered = 0"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(path_exists(marker()));

    Reader reader;
    auto taken = take(request(), reader);
    ASSERT_EQ(reader.calls.size(), 1u);
    EXPECT_EQ(reader.calls[0], taken);
    // The peek and the take agree on whole messages, not just on ids, and the peek came first: it
    // neither claimed nor marked what it showed.
    EXPECT_EQ(taken, peeked);
    ASSERT_EQ(taken.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"a", "one"}, {"b", "two"}, {"a", "three"}};
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].from, expected[i].first);
        EXPECT_EQ(taken[i].text, expected[i].second);
        EXPECT_GE(taken[i].created_at, static_cast<std::int64_t>(before));
        EXPECT_LE(taken[i].created_at, static_cast<std::int64_t>(after));
    }
    EXPECT_EQ(ids_where("delivered = 1"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(path_exists(marker()));

    // Nothing is left: the next reader is not even called.
    Reader second;
    EXPECT_TRUE(take(request(), second).empty());
    EXPECT_TRUE(take(peek_of(request()), second).empty());
    EXPECT_TRUE(second.calls.empty());
}

TEST_F(MailboxTest, FiltersSelectTheRequestedMessages) {
    // Six messages, ids 1..6, from a, b, a, b, a, b.
    struct Case {
        const char* what;
        TakeRequest request;
        std::vector<std::int64_t> ids;
    };
    // The filters combine. In the last case sender b has ids 2, 4 and 6; after id 2 leaves 4 and
    // 6, and a limit of 1 leaves 4. The ids expected for a limit show that it cuts from the oldest
    // end.
    const Case cases[] = {
        {"everything", request(), {1, 2, 3, 4, 5, 6}},
        {"one sender", request("a"), {1, 3, 5}},
        {"an unknown sender", request("c"), {}},
        {"a sender id that looks like SQL", request("a' OR '1'='1"), {}},
        {"the empty sender", request(""), {}},
        {"after an id", request(std::nullopt, 4), {5, 6}},
        {"after the last id", request(std::nullopt, 6), {}},
        {"a limit", request(std::nullopt, 0, 2), {1, 2}},
        {"a limit above the count", request(std::nullopt, 0, 100), {1, 2, 3, 4, 5, 6}},
        {"all three", request("b", 2, 1), {4}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "case-" + std::to_string(n++);
        append({{"a", "m"}, {"b", "m"}, {"a", "m"}, {"b", "m"}, {"a", "m"}, {"b", "m"}}, id);

        Reader peeker;
        EXPECT_EQ(ids_of(take(peek_of(c.request), peeker, id)), c.ids) << c.what << " (peek)";
        // Still 6 after the peek, whatever it matched, so the take that follows starts from the
        // same spool.
        EXPECT_EQ(pending(id), 6) << c.what;

        Reader reader;
        const auto taken = take(c.request, reader, id);
        EXPECT_EQ(ids_of(taken), c.ids) << c.what;
        // No match means no call: a hand-over is not given an empty list.
        EXPECT_EQ(reader.calls.size(), c.ids.empty() ? 0u : 1u) << c.what;
        std::vector<std::string> delivered;
        for (std::int64_t i : c.ids) delivered.push_back(std::to_string(i));
        EXPECT_EQ(ids_where("delivered = 1", id), delivered) << c.what;
        // For "one sender", 3 of the 6 messages are delivered and 3 stay pending; a filter that
        // matches nothing leaves 6.
        EXPECT_EQ(pending(id), 6 - static_cast<std::int64_t>(c.ids.size())) << c.what;
    }
}

TEST_F(MailboxTest, ARefusedHandOverGivesItsClaimBack) {
    enqueue("a", "one");
    enqueue("a", "two");
    // The marker may go while the messages are claimed (a reader that found
    // nothing else pending); giving them back writes it again.
    Reader reader;
    reader.accept = false;
    auto refused = spool_take(perch(), request(), [&](const std::vector<SpoolMessage>& messages) {
        EXPECT_TRUE(remove_file_below(perch().zibery, marker()));
        return reader.hand_over()(messages);
    });
    // A refusal is not an error. The take succeeds with an empty list, although the callback did
    // see both messages.
    ASSERT_TRUE(refused.is_ok()) << refused.error().message;
    EXPECT_TRUE(refused.value().empty());
    ASSERT_EQ(reader.calls.size(), 1u);
    EXPECT_EQ(ids_of(reader.calls[0]), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(pending(), 2);
    EXPECT_EQ(ids_where("claimed_by IS NOT NULL"), std::vector<std::string>{});
    EXPECT_TRUE(path_exists(marker()));

    // A hand-over left by an exception gives them back too.
    EXPECT_THROW((void)spool_take(perch(), request(),
                                  [](const auto&) -> bool { throw std::runtime_error("gone"); }),
                 std::runtime_error);
    // The exception reaches the caller unchanged, but the claims are released on its way out.
    // Otherwise they would name this running process and keep the messages from other readers.
    EXPECT_EQ(ids_where("claimed_by IS NOT NULL"), std::vector<std::string>{});

    // The next reader gets them.
    Reader next;
    EXPECT_EQ(ids_of(take(request(), next)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(pending(), 0);
}

// While one reader hands its messages over (as slowly as a full pipe makes
// it), the spool is not locked: an append that would fail at once on a held
// lock goes through, and a second reader gets everything but what the first
// one took.
TEST_F(MailboxTest, ASlowHandOverKeepsNoLockAndItsMessagesToItself) {
    enqueue("a", "one");
    enqueue("a", "two");
    const Perch target = perch();
    Gate gate;
    // The reader's thread writes these two, and the test reads them after the join, so they need
    // no lock.
    std::vector<SpoolMessage> first_taken;
    std::string first_error;
    std::thread first([&] {
        auto taken = spool_take(target, request(), [&](const auto&) {
            gate.arrive_and_wait();
            return true;
        });
        if (taken.is_ok()) {
            first_taken = std::move(taken).value();
        } else {
            first_error = taken.error().message;
        }
    });
    // Covers the assertions below, which may leave the test while the reader still waits at the
    // gate.
    const OpenAndJoin finish{gate, first};
    // From here on ids 1 and 2 are claimed, and their reader stands still inside its hand-over.
    gate.wait_for_arrival();

    {
        auto db = open_spool(target.zibery, target.dir);
        ASSERT_TRUE(db.is_ok()) << db.error().message;
        // With no busy time-out a held lock is an error at once. With the usual one the append
        // might merely wait and hide the lock.
        ASSERT_TRUE(db.value().set_busy_timeout(0).is_ok());
        auto appended = spool_append_all(db.value(), target, {{"b", "three"}});
        ASSERT_TRUE(appended.is_ok()) << appended.error().message;
    }
    enqueue("b", "four");

    Reader peeker;
    // A peek leaves out claimed messages just as a take does: it shows 3 and 4, not 1 and 2.
    EXPECT_EQ(ids_of(take(peek_of(request()), peeker)), (std::vector<std::int64_t>{3, 4}));
    Reader second;
    EXPECT_EQ(ids_of(take(request(), second)), (std::vector<std::int64_t>{3, 4}));
    // Ids 3 and 4 are delivered by now. The two that remain are claimed by the first reader but
    // not marked yet, so they count as pending and the second reader must leave the marker in
    // place.
    EXPECT_EQ(pending(), 2);
    EXPECT_TRUE(path_exists(marker()));

    gate.open();
    first.join();
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(ids_of(first_taken), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ids_where("delivered = 1"), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(ids_where("claimed_by IS NOT NULL"), std::vector<std::string>{});
    // The first reader is the last to mark, so it is the one that removes the marker.
    EXPECT_FALSE(path_exists(marker()));
}

// A claim holds only while the process that made it runs, the same process
// that recorded start time and all; anything else in the column is stale.
TEST_F(MailboxTest, OnlyAClaimOfARunningProcessKeepsItsMessages) {
    // A claim reads pid:start time:random part. The start time tells this process from a later one
    // that was given the same pid.
    const std::string me = std::to_string(current_pid());
    const auto own_start = process_start_time(current_pid());
    ASSERT_TRUE(own_start.has_value());
    const std::string started = std::to_string(*own_start);
    struct Case {
        const char* what;
        // An expression and not a plain value, so that a case can also store a number or a blob in
        // the column.
        std::string claimed_by;  // an SQL expression
        bool live;
    };
    // The first case is live because its pid and start time match this process and its third part
    // is not empty; that it comes from another call does not matter. The rest each break the
    // format or name a process that is not running, for example by a start time one higher than
    // the real one.
    const Case cases[] = {
        {"another call of this process", "'" + me + ":" + started + ":other'", true},
        {"the pid with another start time", "'" + me + ":" + std::to_string(*own_start + 1) + ":x'",
         false},
        {"a pid nobody has", std::string("'") + test::kNoSuchPid + ":" + started + ":x'", false},
        {"pid 0", "'0:" + started + ":x'", false},
        {"no random part", "'" + me + ":" + started + ":'", false},
        {"two parts", "'" + me + ":" + started + "'", false},
        {"a signed pid", "'+" + me + ":" + started + ":x'", false},
        {"a start time with a blank", "'" + me + ": " + started + ":x'", false},
        {"text", "'claimed'", false},
        {"empty text", "''", false},
        {"a number", "7", false},
        {"a blob", "x'00ff'", false},
    };
    std::vector<IncomingMessage> messages;
    // The spool is new, so the case at index i becomes the message with id i + 1; the loops below
    // rely on this. Case 0, the live one, is row 1.
    for (const Case& c : cases) messages.push_back({"s", c.what});
    append(messages);
    std::vector<std::int64_t> free_ids;
    std::vector<std::string> live_ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = std::to_string(i + 1);
        test::sql_exec(spool_file(), "UPDATE messages SET claimed_by = " + cases[i].claimed_by +
                                         " WHERE id = " + id);
        if (cases[i].live) {
            live_ids.push_back(id);
        } else {
            free_ids.push_back(static_cast<std::int64_t>(i + 1));
        }
    }

    Reader peeker;
    EXPECT_EQ(ids_of(take(peek_of(request()), peeker)), free_ids);
    Reader reader;
    const auto taken = take(request(), reader);
    EXPECT_EQ(ids_of(taken), free_ids);
    // The comparison above reports bare ids; this names the case whose live claim was ignored.
    for (const SpoolMessage& m : taken) {
        const Case& c = cases[static_cast<std::size_t>(m.id - 1)];
        EXPECT_FALSE(c.live) << c.what;
    }
    EXPECT_EQ(ids_where("delivered = 0"), live_ids);
    // The stale claims were replaced and then cleared by the take, while the live claim stays in
    // its row.
    EXPECT_EQ(ids_where("claimed_by IS NOT NULL"), live_ids);
    // Claimed messages count as pending: the marker stays for them.
    EXPECT_TRUE(path_exists(marker()));
}

TEST_F(MailboxTest, ExpiredAndDeliveredRowsAreNotHandedOver) {
    // Called so that the spool and its table exist before the raw INSERT.
    ASSERT_TRUE(spool_pending_count(perch()).is_ok());
    const std::string now = std::to_string(unix_now_secs());
    // A row expires when its age passes ttl_seconds: the first was made 100 seconds ago and lives
    // for 5. A ttl of 0 means no expiry, so the third row counts although it was created at second
    // 1. The deferred flag does not hold a message back.
    test::sql_exec(spool_file(),
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                   "deferred) VALUES "
                   "('s', 'expired', " +
                       now +
                       " - 100, 5, 0, 0),"
                       "('s', 'lives an hour', " +
                       now +
                       ", 3600, 0, 0),"
                       "('s', 'never expires', 1, 0, 0, 0),"
                       "('s', 'delivered', " +
                       now +
                       ", 0, 1, 0),"
                       "('s', 'deferred', " +
                       now + ", 0, 0, 1)");
    // The raw INSERT writes no marker. Without this line its absence at the end would prove
    // nothing.
    touch_has_messages(perch().zibery, perch().dir);

    Reader reader;
    const auto taken = take(request(), reader);
    std::vector<std::string> texts;
    for (const SpoolMessage& m : taken) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"lives an hour", "never expires", "deferred"}));
    // The expired row stays as it was; nothing is pending, so the marker goes.
    EXPECT_EQ(ids_where("delivered = 0"), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(path_exists(marker()));
}

TEST_F(MailboxTest, OnlyTheNewestDeliveredRowsAreKeptAndPendingOnesNeverGo) {
    // Odd ids from a, even ids from b.
    std::vector<IncomingMessage> messages;
    for (int i = 1; i <= 120; ++i) messages.push_back({i % 2 == 1 ? "a" : "b", std::to_string(i)});
    append(messages);
    // Appended long enough ago that the count alone decides.
    test::sql_exec(spool_file(), "UPDATE messages SET created_at = created_at - " +
                                     std::to_string(KEPT_KEY_SECONDS + 1));

    Reader reader;
    // Sender a has ids 1, 3, ... 119, which is 60 messages. Marking them also prunes the delivered
    // rows down to the newest 50, so the ten from 1 to 19 go and 21 is the oldest one left.
    EXPECT_EQ(take(request("a"), reader).size(), 60u);
    const auto delivered = ids_where("delivered = 1");
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(KEPT_DELIVERED_MESSAGES));
    EXPECT_EQ(delivered.front(), "21");
    EXPECT_EQ(delivered.back(), "119");
    // The 60 messages of b are still here, even id 2, which is older than the delivered rows just
    // dropped: pending rows do not count towards the limit.
    EXPECT_EQ(ids_where("delivered = 0").size(), 60u);
    EXPECT_TRUE(path_exists(marker()));

    EXPECT_EQ(take(request(), reader).size(), 60u);
    // The condition holds for each row, so this lists the whole table. With b's messages delivered
    // too, the newest 50 of both senders remain, which are ids 71 to 120.
    const auto kept = ids_where("1 = 1");
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(KEPT_DELIVERED_MESSAGES));
    EXPECT_EQ(kept.front(), "71");
    EXPECT_EQ(kept.back(), "120");
    EXPECT_FALSE(path_exists(marker()));
}

TEST_F(MailboxTest, TheMarkerFollowsWhatIsLeftPending) {
    enqueue("a", "one");
    enqueue("b", "two");
    Reader reader;
    // The limit of 1 takes message 1 from a and leaves message 2 from b, which is why the marker
    // stays.
    EXPECT_EQ(take(request(std::nullopt, 0, 1), reader).size(), 1u);
    EXPECT_TRUE(path_exists(marker()));
    // A filter that finds nothing leaves the marker of the other message.
    EXPECT_TRUE(take(request("a"), reader).empty());
    EXPECT_TRUE(path_exists(marker()));
    EXPECT_EQ(take(request(std::nullopt, 0, 1), reader).size(), 1u);
    EXPECT_FALSE(path_exists(marker()));

    // A marker left behind over an empty spool goes with the next take, but
    // not with a peek.
    touch_has_messages(perch().zibery, perch().dir);
    EXPECT_TRUE(take(peek_of(request()), reader).empty());
    EXPECT_TRUE(path_exists(marker()));
    EXPECT_TRUE(take(request(), reader).empty());
    EXPECT_FALSE(path_exists(marker()));
    // Two takes found a message and called the reader; the other takes and the peek found nothing
    // and did not.
    EXPECT_EQ(reader.calls.size(), 2u);
}

TEST_F(MailboxTest, TextThatIsNotUtf8ArrivesWithReplacementCharacters) {
    ASSERT_TRUE(spool_pending_count(perch()).is_ok());
    test::sql_exec(spool_file(),
                   "INSERT INTO messages (from_id, body, created_at) VALUES "
                   "('s', CAST(x'68ff69' AS TEXT), 1),"
                   "(CAST(x'c3' AS TEXT), x'6869', 1),"
                   "(42, '\xc3\xa9t\xc3\xa9', 1)");
    Reader reader;
    // In the first row the stray byte ff between "h" and "i" becomes one U+FFFD. In the second a
    // lone lead byte c3 does too, and the blob body is read as the text "hi". The third has a
    // number as its sender, which arrives as "42", and a valid UTF-8 body, which stays as it is.
    const auto taken = take(request(), reader);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].text, "h\xef\xbf\xbdi");
    EXPECT_EQ(taken[1].from, "\xef\xbf\xbd");
    EXPECT_EQ(taken[1].text, "hi");
    EXPECT_EQ(taken[2].from, "42");
    EXPECT_EQ(taken[2].text, "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(pending(), 0);
}

TEST_F(MailboxTest, AppendAllAppendsEveryMessageInOneCommit) {
    auto db = open_spool(perch().zibery, perch().dir);
    ASSERT_TRUE(db.is_ok()) << db.error().message;

    // An empty list succeeds and leaves no trace: no row, and no marker that would announce
    // messages that do not exist.
    ASSERT_TRUE(spool_append_all(db.value(), perch(), {}).is_ok());
    EXPECT_FALSE(path_exists(marker()));
    EXPECT_EQ(test::sql_value(spool_file(), "SELECT COUNT(*) FROM messages"), "0");

    const std::uint64_t before = unix_now_secs();
    // Text that looks like SQL, an empty sender and an empty body must be stored exactly as given.
    const std::vector<IncomingMessage> messages = {
        {"a", "it's; DROP TABLE messages; --"}, {"", "\xc3\xa9t\xc3\xa9"}, {"b", ""}};
    auto appended = spool_append_all(db.value(), perch(), messages);
    ASSERT_TRUE(appended.is_ok()) << appended.error().message;
    const std::uint64_t after = unix_now_secs();

    const auto rows = test::sql_rows(
        spool_file(),
        "SELECT from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
        "ORDER BY id");
    ASSERT_EQ(rows.size(), messages.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], messages[i].from);
        EXPECT_EQ(rows[i][1], messages[i].text);
        EXPECT_GE(std::stoull(rows[i][2]), before);
        EXPECT_LE(std::stoull(rows[i][2]), after);
        EXPECT_EQ(rows[i][3], "0");
        EXPECT_EQ(rows[i][4], "0");
        EXPECT_EQ(rows[i][5], "0");
    }
    EXPECT_TRUE(path_exists(marker()));
    // The marker carries no content; its presence is the signal.
    EXPECT_EQ(test::read_file(marker()), "");
}

TEST_F(MailboxTest, AFailedAppendAllAppendsNothing) {
    auto db = open_spool(perch().zibery, perch().dir);
    ASSERT_TRUE(db.is_ok()) << db.error().message;
    // Lets the first message of the batch in and aborts on the second, so the failure comes when
    // one row has already been inserted.
    test::sql_exec(spool_file(),
                   "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'refused' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");

    auto appended = spool_append_all(db.value(), perch(), {{"a", "one"}, {"a", "refused"}});
    ASSERT_TRUE(appended.is_err());
    EXPECT_NE(appended.error().message.find("refused by trigger"), std::string::npos);
    // The row of "one" was undone along with the refused one. The marker is absent too, as nothing
    // was committed.
    EXPECT_EQ(test::sql_value(spool_file(), "SELECT COUNT(*) FROM messages"), "0");
    EXPECT_FALSE(path_exists(marker()));

    // The connection is left without a transaction and appends again.
    ASSERT_TRUE(spool_append_all(db.value(), perch(), {{"a", "one"}, {"a", "two"}}).is_ok());
    EXPECT_EQ(pending(), 2);
}

TEST_F(MailboxTest, AFailedTakeLeavesEverythingPending) {
    // The claim of row 2 is refused: nothing is claimed and nothing handed
    // over. (A marking that fails after the hand-over is tried again until
    // it is done: FailedMarkingIsTriedAgainUntilDone.)
    const std::string id = "failed";
    enqueue("a", "one", id);
    enqueue("a", "two", id);
    // Fires for the claim of row 2 alone. Row 1 could be claimed, so finding no claim afterwards
    // shows that the whole claim was undone.
    test::sql_exec(spool_file(id),
                   "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN OLD.id = 2 AND "
                   "NEW.claimed_by IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused by trigger'); "
                   "END");
    Reader reader;
    auto taken = spool_take(perch(id), request(), reader.hand_over());
    ASSERT_TRUE(taken.is_err());
    EXPECT_NE(taken.error().message.find("refused by trigger"), std::string::npos);
    EXPECT_TRUE(reader.calls.empty());
    EXPECT_EQ(pending(id), 2);
    EXPECT_TRUE(path_exists(marker(id)));
    EXPECT_EQ(ids_where("claimed_by IS NOT NULL", id), std::vector<std::string>{});

    test::sql_exec(spool_file(id), "DROP TRIGGER refuse");
    Reader next;
    EXPECT_EQ(take(request(), next, id).size(), 2u);

    // A spool that is no database is an error before any hand-over.
    const Perch broken = perch("broken");
    // A file without the SQLite header, so the engine refuses it when it is first read. Take, peek
    // and the last id must each report that rather than treat the spool as empty.
    test::write_file(broken.dir / "spool.db", std::string(4096, '\x5a'));
    Reader untouched;
    EXPECT_TRUE(spool_take(broken, request(), untouched.hand_over()).is_err());
    EXPECT_TRUE(spool_take(broken, peek_of(request()), untouched.hand_over()).is_err());
    EXPECT_TRUE(spool_last_id(broken).is_err());
    EXPECT_TRUE(untouched.calls.empty());
}

TEST_F(MailboxTest, LastIdNeverGoesBack) {
    auto first = spool_last_id(perch());
    ASSERT_TRUE(first.is_ok()) << first.error().message;
    EXPECT_EQ(first.value(), 0);
    enqueue("a", "one");
    enqueue("a", "two");
    enqueue("a", "three");
    EXPECT_EQ(spool_last_id(perch()).value(), 3);
    // The newest rows deleted: their ids are not given again.
    test::sql_exec(spool_file(), "DELETE FROM messages WHERE id >= 2");
    // Row 1 is the greatest id left in the table, yet the answer stays 3. A caller who remembers
    // this id and later asks for messages after it therefore misses none: the next message gets 4.
    EXPECT_EQ(spool_last_id(perch()).value(), 3);
    enqueue("a", "four");
    EXPECT_EQ(spool_last_id(perch()).value(), 4);

    // A table made elsewhere without AUTOINCREMENT: the greatest id.
    const fs::path old = spool_file("old");
    // This table also lacks the columns for delivery and claims, so the spool must open such a
    // file as well. With no stored sequence, the last id comes from the rows.
    fs::create_directories(old.parent_path());
    test::sql_exec(old,
                   "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, "
                   "body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                   "ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                   "INSERT INTO messages (id, from_id, body, created_at) VALUES (7, 'a', 'b', 1)");
    auto old_last = spool_last_id(perch("old"));
    ASSERT_TRUE(old_last.is_ok()) << old_last.error().message;
    EXPECT_EQ(old_last.value(), 7);
}

// Readers take while a writer appends one message at a time; every reader
// and the writer use their own connections. Each message must reach exactly
// one reader exactly once, whether the readers take everything there is or
// a few messages at a time (which leaves messages claimed by one reader
// beside those another one takes).
TEST_F(MailboxTest, ConcurrentReadersGetEveryMessageExactlyOnce) {
    struct Case {
        int readers;
        std::size_t limit;
    };
    // With limit 0 two readers compete for whole batches; with limit 3 four readers hold small
    // claims side by side.
    const Case cases[] = {{2, 0}, {4, 3}};
    constexpr int kMessages = 400;
    for (const Case& c : cases) {
        const std::string id = "readers-" + std::to_string(c.readers);
        const Perch target = perch(id);
        // Creates the spool before the threads start, so that they do not race to create it.
        ASSERT_TRUE(spool_pending_count(target).is_ok());

        std::atomic<bool> writer_done{false};
        std::string writer_error;
        std::thread writer([&] {
            auto db = open_spool(target.zibery, target.dir);
            if (db.is_ok()) {
                for (int i = 1; i <= kMessages; ++i) {
                    auto appended =
                        spool_append_all(db.value(), target, {{"w", std::to_string(i)}});
                    if (appended.is_err()) {
                        writer_error = appended.error().message;
                        break;
                    }
                }
            } else {
                writer_error = db.error().message;
            }
            // Reached after a failure too. Otherwise the readers would loop for ever, waiting for
            // a writer that has gone.
            writer_done = true;
        });

        struct Seen {
            std::vector<SpoolMessage> messages;
            std::string error;
        };
        // Sized before the threads start and not changed afterwards: each reader keeps a reference
        // to its own element, and growth would move the elements.
        std::vector<Seen> seen(static_cast<std::size_t>(c.readers));
        std::vector<std::thread> readers;
        for (Seen& mine : seen) {
            readers.emplace_back([&target, &writer_done, &mine, limit = c.limit] {
                // Ends once a take that began after the writer finished finds
                // nothing left (what others still hold they deliver).
                for (;;) {
                    // Must be read before the take. Read afterwards, it could be set by a writer
                    // that appended message 400 just after an empty take, and the reader would
                    // leave with that message still in the spool.
                    const bool finished = writer_done;
                    auto taken = spool_take(target, request(std::nullopt, 0, limit),
                                            [](const auto&) { return true; });
                    if (taken.is_err()) {
                        mine.error = taken.error().message;
                        return;
                    }
                    if (finished && taken.value().empty()) return;
                    mine.messages.insert(mine.messages.end(), taken.value().begin(),
                                         taken.value().end());
                    if (taken.value().empty()) std::this_thread::yield();
                }
            });
        }
        writer.join();
        for (auto& reader : readers) reader.join();
        ASSERT_EQ(writer_error, "");

        std::vector<std::int64_t> ids;
        for (const Seen& s : seen) {
            EXPECT_EQ(s.error, "");
            // Each reader gets its messages in arrival order.
            const auto own = ids_of(s.messages);
            EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
            for (const SpoolMessage& m : s.messages) {
                // A single writer appends "1", "2" and so on to a fresh spool, so the text of a
                // message equals its id. This catches a body delivered under the wrong id.
                EXPECT_EQ(m.text, std::to_string(m.id));
                ids.push_back(m.id);
            }
        }
        std::sort(ids.begin(), ids.end());
        std::vector<std::int64_t> expected(kMessages);
        for (int i = 0; i < kMessages; ++i) expected[i] = i + 1;
        // The readers' lists put together and sorted must be 1 to 400. A message delivered twice
        // shows as a repeated id, a lost one as a gap.
        EXPECT_EQ(ids, expected) << c.readers << " readers";
        EXPECT_EQ(pending(id), 0);
        EXPECT_EQ(ids_where("claimed_by IS NOT NULL", id), std::vector<std::string>{});
        EXPECT_FALSE(path_exists(marker(id)));
    }
}

// The messages went out; the marking fails, for a while, for one reason or
// another. The reader tries again until it is done, says once what failed,
// and returns only then: no other reader gets the messages meanwhile, and
// none after.
TEST_F(MailboxTest, FailedMarkingIsTriedAgainUntilDone) {
    struct Case {
        const char* id;
        const char* failure;  // in the notice
        // Makes the marking fail from now on; returns what lets it succeed.
        std::function<std::function<void()>(const fs::path& spool)> fail;
    };
    // Installed before the connections of this test are opened, so that they go through it. It
    // passes writes on until the "full" case sets its switch.
    FullDisk disk;
    const Case cases[] = {
        {"locked", "database is locked",
         [](const fs::path& spool) {
             sqlite3* db = nullptr;
             sqlite3_open(spool.string().c_str(), &db);
             // Takes the write lock at once instead of at the first write. Nothing is changed
             // under it; it only keeps the marking out until the COMMIT.
             EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             return std::function<void()>([db] {
                 sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                 sqlite3_close(db);
             });
         }},
        {"full", "database or disk is full",
         [&disk](const fs::path&) {
             // Set inside the hand-over, when the claim is already stored, so it is the marking
             // that meets the full disk.
             disk.full = true;
             return std::function<void()>([&disk] { disk.full = false; });
         }},
        {"refused", "refused by trigger",
         [](const fs::path& spool) {
             // Looks at the delivered column, so claiming and releasing still work and the marking
             // alone is refused.
             test::sql_exec(spool,
                            "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.delivered "
                            "<> 0 BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
             return std::function<void()>(
                 [spool] { test::sql_exec(spool, "DROP TRIGGER refuse"); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        enqueue("a", "one", c.id);
        enqueue("a", "two", c.id);
        std::vector<std::string> notices;
        std::vector<std::vector<SpoolMessage>> second_reader;
        // Lives outside the callback because it has to go on after the hand-over returns, while
        // the take is retrying.
        std::thread mender;
        int hand_overs = 0;
        auto taken = spool_take(
            perch(c.id), request(),
            [&](const std::vector<SpoolMessage>& messages) {
                ++hand_overs;
                // Another reader meanwhile: the messages are this one's.
                Reader other;
                // Must come before the failure is set up: this take would otherwise run into the
                // same failure and not show that the messages are claimed.
                auto seen = spool_take(perch(c.id), request(), other.hand_over());
                EXPECT_TRUE(seen.is_ok() && seen.value().empty());
                const auto mend = c.fail(spool_file(c.id));
                // Long enough for the first try to fail (a lock is waited
                // for up to the busy time-out).
                const auto hold = std::string_view(c.id) == "locked"
                                      ? std::chrono::milliseconds(kStoreBusyTimeoutMs + 500)
                                      : std::chrono::milliseconds(300);
                // A thread of its own, since spool_take does not return until the marking has
                // succeeded and this thread could not mend anything. It copies `mend` and `hold`,
                // which go out of scope when the callback returns.
                mender = std::thread([mend, hold] {
                    std::this_thread::sleep_for(hold);
                    mend();
                });
                return messages.size() == 2;
            },
            [&](std::string_view line) { notices.emplace_back(line); });
        // Not joinable if the hand-over never ran. The join comes before the assertions, which may
        // leave the scope, and the lambda behind `mend` may still be at work after the take has
        // returned.
        if (mender.joinable()) mender.join();
        ASSERT_TRUE(taken.is_ok()) << taken.error().message;
        EXPECT_EQ(taken.value().size(), 2u);
        // The retries repeat the marking, not the hand-over.
        EXPECT_EQ(hand_overs, 1);
        // One notice for the whole run of failures, however many tries it took. For the "full"
        // case it reads: cannot mark 2 message(s) of full handed out: database or disk is full;
        // retrying.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices.front(), std::string("cannot mark 2 message(s) of ") + c.id +
                                       " handed out: " + c.failure + "; retrying");
        EXPECT_EQ(ids_where("delivered = 1", c.id), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(ids_where("claimed_by IS NOT NULL", c.id), std::vector<std::string>{});
        EXPECT_FALSE(path_exists(marker(c.id)));
        Reader after;
        EXPECT_TRUE(take(request(), after, c.id).empty());
    }
}

// A message read and dropped from the spool long ago, queued again under its
// key (by a sender held up past everything the spool keeps), is not handed
// out again, by either way of appending. Keys are forgotten after
// KEPT_DROPPED_KEY_SECONDS.
TEST_F(MailboxTest, TheKeyOfAMessageReadLongAgoTurnsAwayItsCopy) {
    // The sender passes this key with the message; a second message under the same key counts as a
    // copy of the first.
    const std::string key = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(spool_enqueue(perch(), "a", "once", key).is_ok());
    Reader reader;
    ASSERT_EQ(take(request(), reader).size(), 1u);
    // Old enough, and with enough newer ones read after it, to be dropped.
    test::sql_exec(spool_file(), "UPDATE messages SET created_at = created_at - " +
                                     std::to_string(KEPT_KEY_SECONDS + 1));
    std::vector<IncomingMessage> newer;
    // With the keyed message that makes one more delivered row than the spool keeps. It is the
    // oldest and past KEPT_KEY_SECONDS, so the prune in the next take drops it.
    for (int i = 0; i < KEPT_DELIVERED_MESSAGES; ++i) newer.push_back({"b", std::to_string(i)});
    append(newer);
    ASSERT_EQ(take(request(), reader).size(), newer.size());
    // The row is gone from the messages table, so what turns the copies away below is the key
    // remembered in dropped_keys.
    ASSERT_EQ(test::sql_value(spool_file(),
                              "SELECT COUNT(*) FROM messages WHERE message_key = '" + key + "'"),
              "0");

    // Turning a copy away is a success for the sender, who therefore has no reason to send it
    // again.
    ASSERT_TRUE(spool_enqueue(perch(), "a", "once", key).is_ok());
    append({{"a", "once", key}});
    EXPECT_EQ(pending(), 0);
    EXPECT_TRUE(take(request(), reader).empty());

    // Forgotten with the next prune once it has been kept long enough.
    test::sql_exec(spool_file(), "UPDATE dropped_keys SET dropped_at = dropped_at - " +
                                     std::to_string(KEPT_DROPPED_KEY_SECONDS + 1));
    // A message without a key, so that the next take has something to mark and prunes as it does
    // so.
    enqueue("c", "prompts a prune");
    ASSERT_EQ(take(request(), reader).size(), 1u);
    EXPECT_EQ(test::sql_value(spool_file(),
                              "SELECT COUNT(*) FROM dropped_keys WHERE "
                              "message_key = '" +
                                  key + "'"),
              "0");
}

}  // namespace
}  // namespace zib
