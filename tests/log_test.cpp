// `zib log`: which messages a log selects and in what order, its errors, its
// text and JSON, and following new messages (in-process and with the built
// program).

#include "commands/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time_text.h"
#include "base/utf8.h"
#include "commands/inbox.h"
#include "home/frame.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/pipe_child.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = std::chrono::seconds(60);

std::string fresh_key() {
    auto key = new_message_key();
    EXPECT_TRUE(key);
    return key.value_or("");
}

// Waits until the clock shows another millisecond, so that the next message
// stored is the later one in the log's order (it sorts by the time stored).
void next_millisecond() {
    const auto ms = [] {
        return std::chrono::time_point_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now());
    };
    const auto start = ms();
    while (ms() == start) std::this_thread::yield();
}

void store(const Perch& target, const std::string& from, const std::string& text,
           const std::string& key = {}, const std::string& reply_to = {}) {
    next_millisecond();
    auto stored = spool_enqueue(target, from, text, key, reply_to);
    ASSERT_TRUE(stored.is_ok()) << stored.error().message;
}

std::vector<std::string> texts_of(const LogOutcome& outcome) {
    std::vector<std::string> texts;
    for (const LogEntry& e : outcome.messages) texts.push_back(e.text);
    return texts;
}

// Three perches: a thread of three messages whose replies are stored in two
// spools (beta asks alpha, alpha answers beta, beta answers back), and two
// messages outside it. alpha has taken its mail.
class LogBacklog : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* id : {"alpha", "beta", "gamma"}) {
            std::filesystem::create_directories(resolve_perch(home.home(), id).dir);
        }
        const Perch alpha = resolve_perch(home.home(), "alpha");
        const Perch beta = resolve_perch(home.home(), "beta");
        const Perch gamma = resolve_perch(home.home(), "gamma");
        store(alpha, "beta", "question", ask);
        store(beta, "alpha", "answer", answer, ask);
        store(gamma, "beta", "aside", fresh_key());
        store(alpha, "beta", "thanks", thanks, answer);
        store(gamma, "gamma", "note to self");
        InboxRequest take;
        take.id = "alpha";
        auto taken = inbox_result(home.home(), take, [](const InboxOutcome&) { return true; });
        ASSERT_TRUE(taken.is_ok()) << taken.error().message;
        ASSERT_EQ(taken.value().messages.size(), 2u);
    }

    test::TempHome home;
    std::string ask = fresh_key();
    std::string answer = fresh_key();
    std::string thanks = fresh_key();
};

TEST_F(LogBacklog, SelectsByPerchAndThreadOldestFirst) {
    struct Case {
        LogRequest request;
        std::vector<std::string> texts;
    };
    const std::string upper_prefix = [&] {
        std::string p = thanks.substr(0, 8);
        for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return p;
    }();
    const std::vector<Case> cases = {
        // alpha's own spool and what it sent to beta.
        {{"alpha", ""}, {"question", "answer", "thanks"}},
        {{"beta", ""}, {"question", "answer", "aside", "thanks"}},
        {{"gamma", ""}, {"aside", "note to self"}},
        {{"", ""}, {"question", "answer", "aside", "thanks", "note to self"}},
        // The thread from any of its messages, by a prefix in either case.
        {{"", ask}, {"question", "answer", "thanks"}},
        {{"", answer.substr(0, 8)}, {"question", "answer", "thanks"}},
        {{"", upper_prefix}, {"question", "answer", "thanks"}},
        {{"gamma", ask}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("perch '" + c.request.perch + "' thread '" + c.request.thread + "'");
        auto log = log_result(home.home(), c.request);
        ASSERT_TRUE(log.is_ok()) << log.error().message;
        EXPECT_EQ(texts_of(log.value()), c.texts);
    }
}

TEST_F(LogBacklog, RefusesWhatItCannotFind) {
    struct Case {
        LogRequest request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"", "zz"}, "not a message id: zz"},
        {{"", "0123456"}, "not a message id: 0123456"},
        {{"", "ffffffffffffffff"}, "no message ffffffffffffffff in the spools"},
        {{"a/b", ""}, "not a usable perch id: a/b"},
        {{"nobody", ""}, "no perch named nobody"},
    };
    for (const Case& c : cases) {
        auto log = log_result(home.home(), c.request);
        ASSERT_TRUE(log.is_err()) << c.error;
        EXPECT_EQ(log.error().message.substr(0, c.error.size()), c.error);
        // Following refuses the same before it waits for anything.
        auto followed = follow_log(
            home.home(), c.request, [](const LogEntry&) { return true; }, nullptr);
        ASSERT_TRUE(followed.is_err()) << c.error;
        EXPECT_EQ(followed.error().message, log.error().message);
    }
}

TEST_F(LogBacklog, JsonHasWholeIdsMarksAndStates) {
    auto log = log_result(home.home(), {"alpha", ""});
    ASSERT_TRUE(log.is_ok()) << log.error().message;
    auto text = to_json_text(log.value());
    ASSERT_TRUE(text.is_ok());
    const auto json = nlohmann::json::parse(text.value());
    ASSERT_EQ(json.size(), 1u);
    const auto& messages = json.at("messages");
    ASSERT_EQ(messages.size(), 3u);
    const auto& first = messages[0];
    EXPECT_EQ(first.at("from"), "beta");
    EXPECT_EQ(first.at("to"), "alpha");
    EXPECT_EQ(first.at("message"), ask);
    EXPECT_TRUE(first.at("reply_to").is_null());
    EXPECT_EQ(first.at("state"), "handed_out");
    EXPECT_EQ(first.at("text"), "question");
    EXPECT_TRUE(first.at("at").is_number_integer());
    // The time once more, as a text, after the other members; a change's
    // time only on a change.
    EXPECT_EQ(first.at("created"), utc_time_text_of_ms(first.at("at").get<std::int64_t>()));
    EXPECT_TRUE(first.at("changed").is_null());
    const auto& second = messages[1];
    EXPECT_EQ(second.at("to"), "beta");
    EXPECT_EQ(second.at("reply_to"), ask);
    EXPECT_EQ(second.at("state"), "pending");
    EXPECT_LE(first.at("at").get<std::int64_t>(), second.at("at").get<std::int64_t>());
    EXPECT_EQ(messages[2].at("reply_to"), answer);
}

// A tool's log is one record: the newest page of it, oldest first.
TEST(LogResult, IsTheNewestPage) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    std::filesystem::create_directories(alpha.dir);
    const std::size_t total = kLogPageMessages + 50;
    {
        auto db = open_spool(alpha.zibery, alpha.dir);
        ASSERT_TRUE(db.is_ok());
        std::vector<IncomingMessage> messages;
        for (std::size_t i = 0; i < total; ++i)
            messages.emplace_back("beta", "m" + std::to_string(i));
        ASSERT_TRUE(spool_append_all(db.value(), alpha, messages).is_ok());
    }
    auto log = log_result(home.home(), {"alpha", ""});
    ASSERT_TRUE(log.is_ok()) << log.error().message;
    ASSERT_EQ(log.value().messages.size(), kLogPageMessages);
    EXPECT_EQ(log.value().messages.front().text, "m50");
    EXPECT_EQ(log.value().messages.back().text, "m" + std::to_string(total - 1));

    // The command line shows them all, a page at a time: its JSON is still
    // one record.
    auto child = test::PipeChild::start(test::zib_program(), {"log", "alpha", "--json"});
    const auto out = child.read_rest(kPatience);
    EXPECT_EQ(child.wait_exit(kPatience), 0) << child.err_text();
    ASSERT_TRUE(out);
    EXPECT_GT(test::lines_of(*out).size(), 1u);
    const auto record = nlohmann::json::parse(*out);
    ASSERT_EQ(record.at("messages").size(), total);
    EXPECT_EQ(record["messages"][total - 1]["text"], "m" + std::to_string(total - 1));
}

// A spool that cannot be read: the log of its perch says so as the inbox
// does, with exit status 1, whether it is shown or followed; a log of
// every perch shows the others' messages, then says so.
TEST(LogSpools, AnUnreadableSpoolIsReportedAsTheInboxReportsIt) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> spoil;  // given the spool's path
    };
    const std::vector<Case> cases = {
        {"not a database",
         [](const std::filesystem::path& db) { test::write_file(db, std::string(4096, 'x')); }},
        {"a directory",
         [](const std::filesystem::path& db) { std::filesystem::create_directory(db); }},
#ifndef _WIN32
        {"a FIFO",
         [](const std::filesystem::path& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempHome home;
        const Perch bad = resolve_perch(home.home(), "bad");
        std::filesystem::create_directories(bad.dir);
        c.spoil(bad.dir / "spool.db");
        store(resolve_perch(home.home(), "alpha"), "beta", "readable");

        InboxRequest request;
        request.id = "bad";
        request.peek = true;
        auto inbox = inbox_result(home.home(), request, [](const InboxOutcome&) { return true; });
        ASSERT_TRUE(inbox.is_err());
        const std::string words = inbox.error().message;
        EXPECT_TRUE(words.starts_with("cannot read the spool of bad: ")) << words;

        auto log = log_result(home.home(), {"bad", ""});
        ASSERT_TRUE(log.is_err());
        EXPECT_EQ(log.error().message, words);
        auto followed = follow_log(
            home.home(), {"bad", ""}, [](const LogEntry&) { return true; }, nullptr);
        ASSERT_TRUE(followed.is_err());
        EXPECT_EQ(followed.error().message, words);

        auto own = test::PipeChild::start(test::zib_program(), {"log", "bad"});
        EXPECT_EQ(own.read_rest(kPatience), std::optional<std::string>(""));
        EXPECT_EQ(own.wait_exit(kPatience), 1);
        EXPECT_EQ(own.err_text(), "zib: " + escape_for_terminal(words) + "\n");
        auto all = test::PipeChild::start(test::zib_program(), {"log", "--all"});
        const auto shown = all.read_rest(kPatience);
        EXPECT_EQ(all.wait_exit(kPatience), 1);
        ASSERT_TRUE(shown);
        EXPECT_NE(shown->find("readable"), std::string::npos) << *shown;
        EXPECT_EQ(all.err_text(), "zib: " + escape_for_terminal(words) + "\n");
    }
}

// One layout for every line: the time in UTC, the id and the re column
// (blank when there is none), the state, sender and target, each where
// the line before has it; a text of one line on the line, a longer one
// under it, every line indented; a change without its text.
TEST(LogText, EveryLineHasOneLayout) {
    const std::int64_t at = 1'799'035'268'000;  // 2027-01-04T04:01:08Z
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string re = "fedcba9876543210fedcba9876543210";
    struct Case {
        LogEntry entry;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{at, "beta", "alpha", id, re, LogState::Pending, "short"},
         {"2027-01-04T04:01:08Z  0123456789ab  re fedcba987654  pending     beta         "
          "\u2192 alpha         short"}},
        {{at + 1000, "", "alpha", id, std::nullopt, LogState::HandedOut, "first\nsecond"},
         {"2027-01-04T04:01:09Z  0123456789ab                   handed out  (no sender)  "
          "\u2192 alpha",
          "    first", "    second"}},
        {{at, "beta", "alpha", std::nullopt, std::nullopt, LogState::Pending, "no id"},
         {"2027-01-04T04:01:08Z                                 pending     beta         "
          "\u2192 alpha         no id"}},
        // A change: its own time, no text.
        {{at, "beta", "alpha", id, re, LogState::Answered, "short", at + 60'000},
         {"2027-01-04T04:02:08Z  0123456789ab  re fedcba987654  answered    beta         "
          "\u2192 alpha"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        EXPECT_EQ(test::lines_of(log_entry_text(plain_voice(), c.entry)), c.lines);
    }
}

// What the follower has shown so far, and a wait for more.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogEntry> entries;

    bool add(const LogEntry& entry) {
        const std::lock_guard lock(mutex);
        entries.push_back(entry);
        changed.notify_all();
        return true;
    }
    bool wait_for_count(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return entries.size() >= count; });
    }
    // The text of each message shown, and of each change its new state
    // and the message's text.
    std::vector<std::string> texts() {
        const std::lock_guard lock(mutex);
        std::vector<std::string> t;
        for (const LogEntry& e : entries) {
            t.push_back(e.changed_at ? std::string(wire_name(e.state)) + ": " + e.text : e.text);
        }
        return t;
    }
};

// The follower runs on a thread until its cancel is raised.
struct Follower {
    std::optional<Wakeup> cancel = Wakeup::create();
    Seen shown;
    std::optional<Result<Unit, Error>> ended;
    std::thread thread;

    Follower(const Home& home, LogRequest request) {
        thread = std::thread([this, home, request] {
            ended = follow_log(
                home, request, [this](const LogEntry& e) { return shown.add(e); }, &*cancel);
        });
    }
    ~Follower() { stop(); }
    void stop() {
        if (!thread.joinable()) return;
        cancel->raise();
        thread.join();
    }
};

TEST_F(LogBacklog, FollowingShowsTheBacklogThenEachNewMessageOfTheThread) {
    Follower follower(home.home(), {"", ask});
    ASSERT_TRUE(follower.shown.wait_for_count(3));
    EXPECT_EQ(follower.shown.texts(), (std::vector<std::string>{"question", "answer", "thanks"}));

    // Into beta's spool: something outside the thread, then a reply in it.
    const Perch beta = resolve_perch(home.home(), "beta");
    store(beta, "gamma", "unrelated", fresh_key());
    const std::string late = fresh_key();
    store(beta, "alpha", "you're welcome", late, thanks);
    ASSERT_TRUE(follower.shown.wait_for_count(5));
    // A reply to the reply, in a perch that appears only now.
    const Perch delta = resolve_perch(home.home(), "delta");
    store(delta, "beta", "and one more", fresh_key(), late);
    ASSERT_TRUE(follower.shown.wait_for_count(7));
    follower.stop();
    ASSERT_TRUE(follower.ended && follower.ended->is_ok());
    // Each reply, then the line that says what it answered.
    EXPECT_EQ(
        follower.shown.texts(),
        (std::vector<std::string>{"question", "answer", "thanks", "you're welcome",
                                  "answered: thanks", "and one more", "answered: you're welcome"}));
}

TEST(LogFollow, ANestedPerchThatAppearsLaterIsFollowed) {
    const test::TempHome home;
    std::filesystem::create_directories(resolve_perch(home.home(), "alpha").dir);
    Follower follower(home.home(), {});
    // The follower is watching once it has shown its (empty) backlog: a
    // message to alpha shows that.
    store(resolve_perch(home.home(), "alpha"), "x", "first");
    ASSERT_TRUE(follower.shown.wait_for_count(1));
    const Perch worker = resolve_perch(home.home(), "alpha-w1");
    ASSERT_NE(worker.dir.parent_path(), home.zibery());
    store(worker, "alpha", "to the worker");
    ASSERT_TRUE(follower.shown.wait_for_count(2));
    follower.stop();
    EXPECT_EQ(follower.shown.texts(), (std::vector<std::string>{"first", "to the worker"}));
    EXPECT_EQ(follower.shown.entries[1].to, "alpha-w1");
}

// A spool moved aside (as the doctor advises for one that fails) and made
// again by the next message: the follower reads the new file from its
// first row, whatever row it had read up to in the old one.
TEST(LogFollow, ASpoolMadeAgainIsFollowedFromItsFirstRow) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    store(alpha, "beta", "old 1");
    store(alpha, "beta", "old 2");
    Follower follower(home.home(), {});
    ASSERT_TRUE(follower.shown.wait_for_count(2));
    // Where a file cannot be renamed while it is open (Windows), the
    // follower's own look at the spool may be in the way for a moment.
    std::error_code moved;
    for (int tries = 0; tries < 500; ++tries) {
        std::filesystem::rename(alpha.dir / "spool.db", alpha.dir / "spool.db.aside", moved);
        if (!moved) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(moved) << moved.message();
    std::vector<std::string> expected = {"old 1", "old 2"};
    for (int i = 1; i <= 7; ++i) {
        store(alpha, "beta", "new " + std::to_string(i));
        expected.push_back("new " + std::to_string(i));
    }
    ASSERT_TRUE(follower.shown.wait_for_count(expected.size())) << follower.shown.texts().size();
    follower.stop();
    EXPECT_EQ(follower.shown.texts(), expected);
}

// A message handed out while the log is followed: a line of its own says
// so, with the time of the hand-out; one handed out before it was shown is
// shown handed out.
TEST(LogFollow, AMessageHandedOutIsALineOfItsOwn) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    const std::string key = fresh_key();
    store(alpha, "beta", "ping", key);
    Follower follower(home.home(), {"alpha", ""});
    ASSERT_TRUE(follower.shown.wait_for_count(1));
    InboxRequest take;
    take.id = "alpha";
    ASSERT_TRUE(inbox_result(home.home(), take, [](const InboxOutcome&) { return true; }).is_ok());
    ASSERT_TRUE(follower.shown.wait_for_count(2));
    store(alpha, "beta", "pong");
    ASSERT_TRUE(follower.shown.wait_for_count(3));
    follower.stop();
    EXPECT_EQ(follower.shown.texts(),
              (std::vector<std::string>{"ping", "handed_out: ping", "pong"}));
    const LogEntry& change = follower.shown.entries[1];
    EXPECT_EQ(change.message, std::optional<std::string>(key));
    ASSERT_TRUE(change.changed_at.has_value());
    EXPECT_GE(*change.changed_at, follower.shown.entries[0].at / 1000 * 1000);
    EXPECT_EQ(follower.shown.entries[0].state, LogState::Pending);
}

// The built program: its text escapes what came from the spools.
TEST(LogProgram, EscapesTextFromTheSpools) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    store(alpha, "be\x1b[2Jta", "line\x1b]0;title\x07\nnext\rline");
    auto child = test::PipeChild::start(test::zib_program(), {"log", "--all"});
    const auto out = child.read_rest(kPatience);
    ASSERT_TRUE(out) << child.err_text();
    EXPECT_EQ(child.wait_exit(kPatience), 0);
    EXPECT_EQ(out->find('\x1b'), std::string::npos) << *out;
    EXPECT_EQ(out->find('\x07'), std::string::npos) << *out;
    EXPECT_EQ(out->find('\r'), std::string::npos) << *out;
    const auto lines = test::lines_of(*out);
    ASSERT_EQ(lines.size(), 3u) << *out;
    EXPECT_NE(lines[0].find("  be\\x1b[2Jta  \u2192 alpha"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(0, 8), "    line");
    EXPECT_EQ(lines[2].substr(0, 8), "    next");
}

// `zib log --all --follow --json` shows a message stored after it started
// as one JSON line, and ends cleanly on an interrupt.
TEST(LogProgram, FollowShowsNewMessagesUntilInterrupted) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    store(alpha, "beta", "before");
    auto child =
        test::PipeChild::start(test::zib_program(), {"log", "--all", "--follow", "--json"});
    const auto first = child.read_line(kPatience);
    ASSERT_TRUE(first) << child.err_text();
    EXPECT_EQ(nlohmann::json::parse(*first).at("text"), "before");
    // Its watches are open once the backlog is out.
    const std::string key = fresh_key();
    store(resolve_perch(home.home(), "gamma"), "beta", "after", key);
    const auto second = child.read_line(kPatience);
    ASSERT_TRUE(second) << child.err_text();
    const auto json = nlohmann::json::parse(*second);
    EXPECT_EQ(json.at("text"), "after");
    EXPECT_EQ(json.at("to"), "gamma");
    EXPECT_EQ(json.at("message"), key);
#ifndef _WIN32
    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGINT), 0);
    EXPECT_EQ(child.wait_exit(kPatience), 0) << child.err_text();
    const auto rest = child.read_rest(kPatience);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
    EXPECT_EQ(child.err_text(), "");
#endif
}

}  // namespace
}  // namespace zib
