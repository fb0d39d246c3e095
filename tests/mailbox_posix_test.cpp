// Readers in several processes: claims that outlive their reader, and
// readers in child processes beside readers on threads.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

// Runs `body` in a forked child, which ends with what it returns as its
// exit status (1 when it throws).
pid_t fork_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

// The exit status of a child, once it has ended; -1 when a signal ended it.
int reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

TakeRequest take_all(std::size_t limit = 0) {
    TakeRequest r;
    r.limit = limit;
    return r;
}

class MailboxPosixTest : public ::testing::Test {
  protected:
    Perch perch() { return resolve_perch(home_.home(), "alpha"); }

    std::string sql_value(const std::string& sql) {
        const auto rows = test::sql_rows(perch().dir / "spool.db", sql);
        return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "?";
    }

    std::vector<std::int64_t> take_ids() {
        auto taken = spool_take(perch(), take_all(), [](const auto&) { return true; });
        EXPECT_TRUE(taken.is_ok()) << taken.error().message;
        std::vector<std::int64_t> ids;
        if (taken.is_ok()) {
            for (const SpoolMessage& m : taken.value()) ids.push_back(m.id);
        }
        return ids;
    }

    test::TempHome home_;
};

// A reader that dies during its hand-over never marks its messages: while
// it lives they are its own, once it is gone the next reader gets them, and
// only that reader.
TEST_F(MailboxPosixTest, AReaderThatDiesDuringItsHandOverLeavesItsMessagesToTheNext) {
    enum class Death { ExitsInTheHandOver, KilledWhileHandingOver };
    for (const Death death : {Death::ExitsInTheHandOver, Death::KilledWhileHandingOver}) {
        for (const char* text : {"one", "two", "three"}) {
            ASSERT_TRUE(spool_enqueue(perch(), "a", text).is_ok());
        }
        const std::int64_t first =
            std::stoll(sql_value("SELECT MIN(id) FROM messages WHERE delivered = 0"));
        int handing[2];
        ASSERT_EQ(::pipe(handing), 0);
        const pid_t child = fork_child([&] {
            (void)spool_take(perch(), take_all(), [&](const std::vector<SpoolMessage>& m) {
                if (death == Death::ExitsInTheHandOver) ::_exit(m.size() == 3 ? 42 : 43);
                (void)write_all(handing[1], "x");
                ::pause();
                return true;
            });
            return 1;
        });
        ASSERT_GE(child, 0);
        ::close(handing[1]);
        if (death == Death::KilledWhileHandingOver) {
            char byte = 0;
            EXPECT_EQ(::read(handing[0], &byte, 1), 1);  // the child is in its hand-over
            // Claimed by a running process: nobody else gets them.
            EXPECT_EQ(take_ids(), std::vector<std::int64_t>{});
            ::kill(child, SIGKILL);
            EXPECT_EQ(reap(child), -1);
        } else {
            EXPECT_EQ(reap(child), 42);
        }
        ::close(handing[0]);

        EXPECT_EQ(sql_value("SELECT COUNT(*) FROM messages WHERE claimed_by IS NOT NULL"), "3");
        EXPECT_EQ(spool_pending_count(perch()).value(), 3);
        EXPECT_EQ(take_ids(), (std::vector<std::int64_t>{first, first + 1, first + 2}));
        EXPECT_EQ(take_ids(), std::vector<std::int64_t>{});
        EXPECT_EQ(spool_pending_count(perch()).value(), 0);
    }
}

// Readers in child processes and on threads of this one take a few
// messages at a time until none is left: every message reaches one of them,
// once.
TEST_F(MailboxPosixTest, ReadersInSeveralProcessesAndThreadsGetEveryMessageOnce) {
    constexpr int kMessages = 600;
    constexpr int kChildren = 3;
    constexpr int kThreads = 2;
    {
        auto db = open_spool(perch().zibery, perch().dir);
        ASSERT_TRUE(db.is_ok()) << db.error().message;
        std::vector<IncomingMessage> messages;
        for (int i = 1; i <= kMessages; ++i) messages.push_back({"w", std::to_string(i)});
        ASSERT_TRUE(spool_append_all(db.value(), perch(), messages).is_ok());
    }

    // Each reader writes the ids it is handed to its pipe, one a line.
    const auto read_until_empty = [this](int out) {
        for (;;) {
            auto taken = spool_take(perch(), take_all(5), [out](const auto& messages) {
                std::string lines;
                for (const SpoolMessage& m : messages) lines += std::to_string(m.id) + "\n";
                return write_all(out, lines);
            });
            if (taken.is_err()) return false;
            if (taken.value().empty()) return true;
        }
    };

    // The children first: no thread of this process runs while it forks.
    struct Child {
        pid_t pid = -1;
        int out = -1;
    };
    std::vector<Child> children;
    for (int c = 0; c < kChildren; ++c) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = fork_child([&] {
            ::close(fds[0]);
            return read_until_empty(fds[1]) ? 0 : 1;
        });
        ASSERT_GE(pid, 0);
        ::close(fds[1]);
        children.push_back({pid, fds[0]});
    }
    std::vector<int> thread_pipes;
    std::vector<std::thread> threads;
    std::vector<int> thread_ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        thread_pipes.push_back(fds[0]);
        threads.emplace_back([&, t, out = fds[1]] {
            thread_ok[static_cast<std::size_t>(t)] = read_until_empty(out) ? 1 : 0;
            ::close(out);
        });
    }

    std::vector<std::int64_t> ids;
    const auto collect = [&ids](int fd) {
        for (const std::string& line : test::lines_of(read_all(fd)))
            ids.push_back(std::stoll(line));
        ::close(fd);
    };
    // Pipes are read before joining, so that no reader waits on a full one.
    for (const Child& child : children) {
        collect(child.out);
        EXPECT_EQ(reap(child.pid), 0);
    }
    for (std::size_t t = 0; t < threads.size(); ++t) {
        collect(thread_pipes[t]);
        threads[t].join();
        EXPECT_EQ(thread_ok[t], 1);
    }

    std::sort(ids.begin(), ids.end());
    std::vector<std::int64_t> expected(kMessages);
    for (int i = 0; i < kMessages; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(sql_value("SELECT COUNT(*) FROM messages WHERE delivered = 0"), "0");
    EXPECT_EQ(sql_value("SELECT COUNT(*) FROM messages WHERE claimed_by IS NOT NULL"), "0");
}

// `zib inbox` hands a message out, then finds the spool locked by another
// process for longer than the busy time-out when it comes to mark it. It
// says so once, tries again until the lock is gone, and exits 0; the next
// reader gets nothing.
TEST_F(MailboxPosixTest, AnInboxWhoseMarkingIsHeldUpMarksOnceItCan) {
    // Longer than a pipe holds: the reader is in its hand-over until the
    // test reads.
    const std::string text(256 * 1024, 'x');
    ASSERT_TRUE(spool_enqueue(perch(), "beta", text).is_ok());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    test::ChildRun run;
    std::thread reader([&] {
        test::ChildSpec spec;
        spec.argv = {std::string(ZIB_BIN_DIR) + "/zib", "inbox", "alpha"};
        spec.out_fd = out[1];
        run = test::run_child(spec);
    });
    // Claimed: the reader is writing it out.
    for (int i = 0; i < 1000 && sql_value("SELECT COUNT(*) FROM messages WHERE claimed_by IS "
                                          "NOT NULL") != "1";
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open((perch().dir / "spool.db").c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string printed;
    std::thread drain([&] { printed = read_all(out[0]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(kStoreBusyTimeoutMs + 500));
    sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    reader.join();
    ::close(out[1]);
    drain.join();
    ::close(out[0]);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(printed.find(text), std::string::npos);
    EXPECT_EQ(run.err,
              "cannot mark 1 message(s) of alpha handed out: database is locked; "
              "retrying\n");
    EXPECT_EQ(sql_value("SELECT COUNT(*) FROM messages WHERE delivered = 1"), "1");
    const test::ChildRun next = test::run_zib({"inbox", "alpha"});
    EXPECT_EQ(next.status, 0) << next.err;
    // Not handed out again (the text itself is too long for a failure message).
    EXPECT_TRUE(next.out == "no messages for alpha\n") << next.out.size() << " bytes";
}

}  // namespace
}  // namespace zib
