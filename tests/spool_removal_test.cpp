// Removing a perch directory while senders append to its spool: the spool is
// closed first (a closing mark under its write lock), then the directory
// moves out of the way and goes. An append never commits into a closed
// spool: it waits, and lands in the spool at the path once the directory
// is gone, or in the same spool when the removal gives it back.

#include "home/perch_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/sqlite.h"
#include "home/layout.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

class SpoolRemovalTest : public ::testing::Test {
  protected:
    Perch perch(const std::string& id = "alpha") { return resolve_perch(home_.home(), id); }
    fs::path dir(const std::string& id = "alpha") { return perch(id).dir; }
    fs::path spool_file(const std::string& id = "alpha") { return dir(id) / "spool.db"; }
    fs::path zibery() { return home_.zibery(); }

    void make_spool(const std::string& id = "alpha") {
        ASSERT_TRUE(spool_pending_count(perch(id)).is_ok());
    }
    void enqueue(const std::string& text, const std::string& id = "alpha") {
        auto sent = spool_enqueue(perch(id), "sender", text);
        ASSERT_TRUE(sent.is_ok()) << sent.error().message;
    }
    std::vector<std::string> bodies(const std::string& id = "alpha") {
        std::vector<std::string> out;
        for (const auto& row :
             test::sql_rows(spool_file(id), "SELECT body FROM messages ORDER BY id")) {
            out.push_back(row[0]);
        }
        return out;
    }
    std::string closing_rows(const std::string& id = "alpha") {
        return test::sql_value(spool_file(id), "SELECT COUNT(*) FROM closing");
    }
    std::vector<fs::path> bin_entries() {
        return list_directory(zibery() / names::removal_bin).value_or(std::vector<fs::path>{});
    }

    test::TempHome home_;
};

// A token naming this process as started at another time: its owner has
// ended.
std::string ended_owner() {
    return std::to_string(current_pid()) + ":1:00";
}

// A live token of this process other than any removal's own.
std::string other_live_owner() {
    return std::to_string(current_pid()) + ":" +
           std::to_string(process_start_time(current_pid()).value_or(0)) + ":ff";
}

TEST_F(SpoolRemovalTest, AnAppendDuringTheRemovalLandsInTheSpoolAtThePath) {
    make_spool();
    PerchRemoval removal(zibery());
    ASSERT_EQ(removal.close(dir()).state, SpoolClosing::Closed);

    std::optional<Result<Unit, Error>> sent;
    std::thread sender([&] { sent = spool_enqueue(perch(), "sender", "while it goes"); });
    // The append cannot commit while the mark is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(bodies().empty());
    EXPECT_TRUE(removal.remove(dir()));
    sender.join();
    ASSERT_TRUE(sent && sent->is_ok()) << (sent ? sent->error().message : "no result");

    EXPECT_EQ(bodies(), std::vector<std::string>{"while it goes"});
    EXPECT_EQ(closing_rows(), "0");
    EXPECT_TRUE(bin_entries().empty());
}

// What an append does with the marks it may find.
TEST_F(SpoolRemovalTest, AnAppendGoesByTheClosingMark) {
    struct Case {
        const char* id;
        // Leaves the spool of id with a mark (or none).
        std::function<void(std::optional<PerchRemoval>& removal)> mark;
        bool appended;
    };
    const Case cases[] = {
        {"given-back",
         [&](std::optional<PerchRemoval>& removal) {
             removal.emplace(zibery());
             ASSERT_EQ(removal->close(dir("given-back")).state, SpoolClosing::Closed);
             removal->reopen(dir("given-back"));
         },
         true},
        {"owner-ended",
         [&](std::optional<PerchRemoval>&) {
             test::sql_exec(spool_file("owner-ended"),
                            "INSERT INTO closing (owner) VALUES ('" + ended_owner() + "')");
         },
         true},
        {"never-moved",
         [&](std::optional<PerchRemoval>& removal) {
             removal.emplace(zibery());
             ASSERT_EQ(removal->close(dir("never-moved")).state, SpoolClosing::Closed);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        make_spool(c.id);
        std::optional<PerchRemoval> removal;
        c.mark(removal);
        auto sent = spool_enqueue(perch(c.id), "sender", "hello");
        if (c.appended) {
            ASSERT_TRUE(sent.is_ok()) << sent.error().message;
            EXPECT_EQ(bodies(c.id), std::vector<std::string>{"hello"});
            EXPECT_EQ(closing_rows(c.id), "0");
        } else {
            // Never told it is queued: the error says who holds the spool.
            ASSERT_TRUE(sent.is_err());
            EXPECT_EQ(sent.error().message,
                      std::string("the spool of ") + c.id + " is being removed by process " +
                          std::to_string(current_pid()) + " and was not given back within 5 s");
            EXPECT_TRUE(bodies(c.id).empty());
        }
        // A removal that ends gives back what it did not remove.
        removal.reset();
        EXPECT_EQ(closing_rows(c.id), "0");
    }
}

TEST_F(SpoolRemovalTest, OnlyASpoolWithNothingUnreadIsClosed) {
    struct Case {
        const char* id;
        std::string sql;  // run on a spool with one pending message; empty: no spool at all
        SpoolCloseResult expected;
        const char* marks_after;
    };
    const Case cases[] = {
        {"no-spool", "", SpoolCloseResult::of(SpoolClosing::Closed), "1"},
        {"all-read", "UPDATE messages SET delivered = 1",
         SpoolCloseResult::of(SpoolClosing::Closed), "1"},
        {"one-pending", "SELECT 1", SpoolCloseResult::of(SpoolClosing::HoldsMail, 1), "0"},
        {"claimed", "UPDATE messages SET claimed_by = '" + other_live_owner() + "'",
         SpoolCloseResult::of(SpoolClosing::HoldsMail, 1), "0"},
        {"other-removal",
         "UPDATE messages SET delivered = 1; INSERT INTO closing VALUES ('" + other_live_owner() +
             "')",
         SpoolCloseResult::of(SpoolClosing::InOtherHands, 0, current_pid()), "1"},
        {"ended-removal",
         "UPDATE messages SET delivered = 1; INSERT INTO closing VALUES ('" + ended_owner() + "')",
         SpoolCloseResult::of(SpoolClosing::Closed), "1"},
    };
    PerchRemoval removal(zibery());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        if (!c.sql.empty()) {
            enqueue("unread", c.id);
            test::sql_exec(spool_file(c.id), c.sql);
        }
        EXPECT_EQ(removal.close(dir(c.id)), c.expected);
        EXPECT_EQ(closing_rows(c.id), c.marks_after);
    }
    // Neither a spool that is no database nor a directory in its place is
    // taken for an empty one: the first cannot be read, the second is
    // nothing an append would open.
    test::write_file(spool_file("garbage"), std::string(4096, 'z'));
    EXPECT_EQ(removal.close(dir("garbage")), SpoolCloseResult::of(SpoolClosing::Unreadable));
    fs::create_directories(spool_file("dir-in-place"));
    EXPECT_EQ(removal.close(dir("dir-in-place")), SpoolCloseResult::of(SpoolClosing::Closed));
}

// A connection keeps its spool's directory where it is for as long as it
// is open (the engine finds the files beside the database by their paths):
// a removal cannot move it, gives the spool back, and the connection goes
// on appending there. Once it has closed, the directory goes.
TEST_F(SpoolRemovalTest, AnOpenConnectionKeepsItsDirectoryInPlace) {
    make_spool();
    std::optional<SqliteDb> held;
    {
        auto opened = open_spool(zibery(), dir());
        ASSERT_TRUE(opened.is_ok()) << opened.error().message;
        held.emplace(std::move(opened).value());
    }
    {
        PerchRemoval removal(zibery());
        ASSERT_EQ(removal.close(dir()).state, SpoolClosing::Closed);
        EXPECT_FALSE(removal.remove(dir()));
    }
    EXPECT_EQ(closing_rows(), "0");
    const std::vector<IncomingMessage> batch{{"a", "one"}};
    auto appended = spool_append_all(*held, perch(), batch);
    ASSERT_TRUE(appended.is_ok()) << appended.error().message;
    EXPECT_EQ(appended.value(), std::vector<bool>{true});
    EXPECT_EQ(bodies(), std::vector<std::string>{"one"});

    test::sql_exec(spool_file(), "UPDATE messages SET delivered = 1");
    held.reset();
    PerchRemoval removal(zibery());
    ASSERT_EQ(removal.close(dir()).state, SpoolClosing::Closed);
    EXPECT_TRUE(removal.remove(dir()));
    EXPECT_FALSE(path_exists(dir()));
}

// A nested perch that appears between the closing and the move was never
// closed: after the move it is closed where it is and goes with the rest,
// or, holding mail, goes back to its place.
TEST_F(SpoolRemovalTest, ANestedPerchMadeMeanwhileKeepsItsMail) {
    struct Case {
        const char* host;
        bool with_mail;
    };
    for (const Case& c : {Case{"empty-late", false}, Case{"late-with-mail", true}}) {
        SCOPED_TRACE(c.host);
        make_spool(c.host);
        PerchRemoval removal(zibery());
        ASSERT_EQ(removal.close(dir(c.host)).state, SpoolClosing::Closed);
        const std::string worker = std::string(c.host) + "-w1";
        if (c.with_mail) {
            enqueue("for the worker", worker);
        } else {
            make_spool(worker);
        }
        EXPECT_TRUE(removal.remove(dir(c.host)));
        EXPECT_EQ(path_exists(dir(worker)), c.with_mail);
        if (c.with_mail) {
            EXPECT_EQ(bodies(worker), std::vector<std::string>{"for the worker"});
        }
        EXPECT_FALSE(path_exists(spool_file(c.host)));
        EXPECT_TRUE(bin_entries().empty());
    }
}

}  // namespace
}  // namespace zib
