// Conversations in the stores: messages found by their ids, threads
// gathered across spools by their reply marks, receipts, and a spool of
// the previous layout (no marks, no milliseconds) that keeps working.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "commands/conversation.h"
#include "home/frame.h"
#include "home/mailbox.h"
#include "home/message_store.h"
#include "home/spool.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

std::string key() {
    const auto k = new_message_key();
    EXPECT_TRUE(k.has_value());
    return k.value_or("");
}

class ConversationTest : public ::testing::Test {
  protected:
    // Appends one message to `to`'s spool; its id.
    std::string put(const std::string& to, const std::string& from, const std::string& text,
                    const std::string& reply_to = {}) {
        const std::string id = key();
        EXPECT_TRUE(
            spool_enqueue(resolve_perch(home_.home(), to), from, text, id, reply_to).is_ok());
        return id;
    }
    std::vector<std::string> keys(const std::vector<StoredMessage>& messages) {
        std::vector<std::string> out;
        for (const StoredMessage& m : messages) out.push_back(m.key);
        return out;
    }
    Result<StoredMessage, Error> find(std::string_view id) {
        return find_message(readers_, perch_dirs(home_.zibery()), id);
    }
    std::vector<StoredMessage> thread(const StoredMessage& m) {
        return thread_of(readers_, perch_dirs(home_.zibery()), m);
    }
    // Hands out every pending message of `id`.
    void read_all(const std::string& id) {
        auto taken = spool_take(resolve_perch(home_.home(), id), {},
                                [](const std::vector<SpoolMessage>&) { return true; });
        ASSERT_TRUE(taken.is_ok()) << taken.error().message;
    }

    test::TempHome home_;
    SpoolReaders readers_{home_.zibery()};
};

// A thread of three replies between two perches, kept in both spools, with
// an unrelated message beside it: the thread of any of its messages is the
// whole thread, in order, and nothing else.
TEST_F(ConversationTest, AThreadIsGatheredFromEverySpoolInOrder) {
    fs::create_directories(home_.zibery() / "alice");
    fs::create_directories(home_.zibery() / "bob");
    const std::string q = put("bob", "alice", "question");
    put("bob", "alice", "unrelated");
    const std::string a1 = put("alice", "bob", "answer", q);
    const std::string a2 = put("bob", "alice", "follow-up", a1);
    const std::string a3 = put("alice", "bob", "last word", a2);
    read_all("bob");  // handed out messages are kept, and still in the thread
    // A reply that another program stored where replies do not go (not in
    // the spool of the sender of what it answers) is in the thread too.
    fs::create_directories(home_.zibery() / "carol");
    const std::string aside = put("carol", "dave", "aside", a3);

    for (const std::string& id : {q, a2, a3, aside}) {
        auto found = find(id);
        ASSERT_TRUE(found.is_ok()) << found.error().message;
        EXPECT_EQ(keys(thread(found.value())), (std::vector<std::string>{q, a1, a2, a3, aside}));
    }
    const auto last = find(a3).value();
    EXPECT_EQ(last.to, "alice");
    EXPECT_EQ(last.from, "bob");
    EXPECT_EQ(last.reply_to, a2);
    EXPECT_EQ(last.text, "last word");
}

TEST_F(ConversationTest, AnIdIsFoundWholeOrByAPrefix) {
    fs::create_directories(home_.zibery() / "bob");
    const std::string id = put("bob", "alice", "hi");
    std::string upper = id.substr(0, 10);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& given : {id, id.substr(0, 8), upper}) {
        SCOPED_TRACE(given);
        auto found = find(given);
        ASSERT_TRUE(found.is_ok()) << found.error().message;
        EXPECT_EQ(found.value().key, id);
    }
    struct Case {
        std::string given;
        std::string error;
    };
    const std::vector<Case> refused = {
        {id.substr(0, 7), "not a message id: "},
        {"zzzzzzzzzz", "not a message id: "},
        {"../../etc/passwd", "not a message id: "},
        {id + "0", "not a message id: "},
        {std::string(id[0] == '0' ? "1" : "0") + id.substr(1), "no message "},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.given);
        auto found = find(c.given);
        ASSERT_TRUE(found.is_err());
        EXPECT_EQ(found.error().message.rfind(c.error, 0), 0u) << found.error().message;
    }
    // Two messages that share a prefix, in two spools: that prefix names
    // neither, a longer one names one.
    fs::create_directories(home_.zibery() / "carol");
    const std::string twin = id.substr(0, 8) + std::string(24, id[8] == 'f' ? '0' : 'f');
    EXPECT_TRUE(spool_enqueue(resolve_perch(home_.home(), "carol"), "alice", "hi", twin).is_ok());
    auto ambiguous = find(id.substr(0, 8));
    ASSERT_TRUE(ambiguous.is_err());
    EXPECT_NE(ambiguous.error().message.find("ambiguous"), std::string::npos);
    EXPECT_EQ(find(id.substr(0, 9)).value().key, id);
}

// Marks another program wrote may go round in a loop; the thread still
// ends.
TEST_F(ConversationTest, ALoopOfMarksEnds) {
    fs::create_directories(home_.zibery() / "p");
    const std::string a(32, 'a');
    const std::string b(32, 'b');
    put("p", "x", "opens the spool");
    test::sql_exec(home_.zibery() / "p" / "spool.db",
                   "INSERT INTO messages (from_id, body, created_at, message_key, reply_to) VALUES "
                   "('x', 'a', 1, '" +
                       a + "', '" + b + "'), ('x', 'b', 2, '" + b + "', '" + a + "')");
    for (const std::string& id : {a, b}) {
        auto found = find(id);
        ASSERT_TRUE(found.is_ok()) << found.error().message;
        EXPECT_EQ(keys(thread(found.value())), (std::vector<std::string>{a, b}));
    }
}

TEST_F(ConversationTest, AReceiptFollowsAMessageFromWaitingToAnswered) {
    fs::create_directories(home_.zibery() / "alice");
    fs::create_directories(home_.zibery() / "bob");
    const std::string q = put("bob", "alice", "question");
    const auto state = [&] {
        auto receipts = receipts_of(home_.home(), {q.substr(0, 12)});
        EXPECT_TRUE(receipts.is_ok());
        const Receipt r = receipts.value().receipts.at(0);
        EXPECT_EQ(r.message, q);
        EXPECT_EQ(r.target, std::optional<std::string>("bob"));
        EXPECT_EQ(r.from, std::optional<std::string>("alice"));
        return r;
    };
    EXPECT_EQ(state().state, ReceiptState::Waiting);
    EXPECT_EQ(state().handed_out_at, std::nullopt);
    read_all("bob");
    EXPECT_EQ(state().state, ReceiptState::HandedOut);
    ASSERT_TRUE(state().handed_out_at.has_value());
    // The time of the hand-out in seconds, and once more as a text.
    const auto json = nlohmann::json::parse(to_json_text(ReceiptOutcome{{state()}}).value());
    EXPECT_EQ(json["receipts"][0]["handed_out"], utc_time_text_of_seconds(*state().handed_out_at));
    const std::string answer = put("alice", "bob", "answer", q);
    EXPECT_EQ(state().state, ReceiptState::Answered);
    EXPECT_EQ(state().answered_by, std::optional<std::string>(answer));

    // A reply stored elsewhere than where replies go answers all the same.
    const std::string q2 = put("bob", "alice", "second question");
    fs::create_directories(home_.zibery() / "carol");
    const std::string elsewhere = put("carol", "bob", "answer", q2);
    auto second = receipts_of(home_.home(), {q2});
    ASSERT_TRUE(second.is_ok());
    EXPECT_EQ(second.value().receipts.at(0).state, ReceiptState::Answered);
    EXPECT_EQ(second.value().receipts.at(0).answered_by, std::optional<std::string>(elsewhere));

    // An id no spool holds is unknown; one that cannot be an id is an error.
    auto unknown = receipts_of(home_.home(), {std::string(32, '0')});
    ASSERT_TRUE(unknown.is_ok());
    EXPECT_EQ(unknown.value().receipts.at(0).state, ReceiptState::Unknown);
    EXPECT_TRUE(receipts_of(home_.home(), {"not-an-id"}).is_err());
}

// A spool an older program made, without marks, milliseconds or times of
// handing out: it keeps its messages, gets the columns on open, and its
// rows read with their time in seconds.
TEST_F(ConversationTest, AnOlderSpoolKeepsWorkingAndIsMigrated) {
    const fs::path dir = home_.zibery() / "old";
    fs::create_directories(dir);
    const fs::path db = dir / "spool.db";
    test::sql_exec(db,
                   "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                   "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
                   "deferred INTEGER NOT NULL DEFAULT 0, message_key TEXT, claimed_by TEXT);"
                   "CREATE UNIQUE INDEX messages_message_key ON messages (message_key);"
                   "INSERT INTO messages (from_id, body, created_at, message_key) VALUES "
                   "('a', 'before', 1000, '0123456789abcdef0123456789abcdef');");
    const std::string reply = put("old", "b", "after", "0123456789abcdef0123456789abcdef");
    auto rows = spool_messages(resolve_perch(home_.home(), "old"));
    ASSERT_TRUE(rows.is_ok()) << rows.error().message;
    ASSERT_EQ(rows.value().size(), 2u);
    EXPECT_EQ(rows.value()[0].text, "before");
    EXPECT_EQ(rows.value()[0].at_ms, 1000000);
    EXPECT_EQ(rows.value()[0].reply_to, "");
    EXPECT_EQ(rows.value()[1].reply_to, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(rows.value()[1].key, reply);
    EXPECT_EQ(test::sql_value(db,
                              "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                              "name = 'messages_reply_to'"),
              "1");
    // The reader takes both, the older one first.
    std::vector<std::string> taken;
    auto took = spool_take(resolve_perch(home_.home(), "old"), {},
                           [&](const std::vector<SpoolMessage>& messages) {
                               for (const SpoolMessage& m : messages) taken.push_back(m.text);
                               return true;
                           });
    ASSERT_TRUE(took.is_ok());
    EXPECT_EQ(taken, (std::vector<std::string>{"before", "after"}));
}

// Reading makes no spool for a perch that never had one.
TEST_F(ConversationTest, ReadingMakesNoSpool) {
    fs::create_directories(home_.zibery() / "quiet");
    auto rows = spool_messages(resolve_perch(home_.home(), "quiet"));
    ASSERT_TRUE(rows.is_ok());
    EXPECT_TRUE(rows.value().empty());
    EXPECT_FALSE(fs::exists(home_.zibery() / "quiet" / "spool.db"));
}

}  // namespace
}  // namespace zib
