// Reading a perch's mail: a wait that another thread cancels; the text for
// people, which no message can make show a header of its own; and the
// mail taken a page at a time.

#include "commands/inbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "home/frame.h"
#include "home/mailbox.h"
#include "home/spool.h"
#include "support/forged_text.h"
#include "support/pipe_child.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = std::chrono::seconds(60);

// Appends the messages from beta to the spool in one commit: text + its
// number, for each number from 0.
void fill(const Perch& perch, std::size_t count, const std::string& text) {
    auto db = open_spool(perch.zibery, perch.dir);
    ASSERT_TRUE(db.is_ok()) << db.error().message;
    std::vector<IncomingMessage> messages;
    for (std::size_t i = 0; i < count; ++i) messages.emplace_back("beta", text + std::to_string(i));
    auto stored = spool_append_all(db.value(), perch, messages);
    ASSERT_TRUE(stored.is_ok()) << stored.error().message;
}

// A waiting inbox ends with the cancellation error, hands nothing out, and
// leaves mail that arrives afterwards pending for the next reader.
TEST(InboxCancel, ACancelledWaitTakesNothing) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    std::filesystem::create_directories(alpha.dir);
    std::optional<Wakeup> cancel = Wakeup::create();
    ASSERT_TRUE(cancel);

    InboxRequest request;
    request.id = "alpha";
    request.wait = 60s;
    request.cancel = &*cancel;
    int printed = 0;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel->raise();
    });
    auto result = inbox_result(home.home(), request, [&](const InboxOutcome&) {
        ++printed;
        return true;
    });
    canceller.join();
    ASSERT_TRUE(result.is_err());
    EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
    EXPECT_EQ(printed, 0);

    auto sent = spool_enqueue(alpha, "beta", "after the cancel");
    ASSERT_TRUE(sent.is_ok()) << sent.error().message;
    auto count = spool_pending_count(alpha);
    ASSERT_TRUE(count.is_ok());
    EXPECT_EQ(count.value(), 1);

    // With a message pending, a raised cancel does not keep it from a
    // reader that needs no wait.
    auto taken = inbox_result(home.home(), request, [&](const InboxOutcome& outcome) {
        EXPECT_EQ(outcome.messages.size(), 1u);
        ++printed;
        return true;
    });
    ASSERT_TRUE(taken.is_ok()) << taken.error().message;
    EXPECT_EQ(printed, 1);
}

TEST(MessageLines, OnlyALineFeedBreaksALineAndEveryLineIsIndented) {
    for (const test::Breaker& b : test::breakers()) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(indented_text("a" + b.bytes + "b", "    "), "    a" + b.shown + "b");
    }
    EXPECT_EQ(indented_text("", "  "), "  ");
    EXPECT_EQ(indented_text("a\n\n\tb\n", "> "), "> a\n> \n> \tb\n> ");
    // A name is one line: its line feeds and tabs are escaped too.
    EXPECT_EQ(escape_for_terminal("a\nb\tc\xe2\x80\xa8"), "a\\x0ab\\x09c\\u{2028}");
}

// The forged second message, after every kind of break, in each text for
// people that shows a message's text: the inbox, its thread view and the
// log (the MCP tools' texts are the same texts).
TEST(InboxText, NoTextMakesALineThatLooksLikeAHeader) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    std::filesystem::create_directories(alpha.dir);
    std::vector<std::string> ids;
    for (const test::Breaker& b : test::breakers()) {
        ids.push_back(new_message_key().value_or(""));
        ASSERT_TRUE(
            spool_enqueue(alpha, "mallory", test::forged_text(b.bytes), ids.back()).is_ok());
    }
    const auto run = [&](const std::vector<std::string>& args) {
        auto child = test::PipeChild::start(test::zib_program(), args);
        auto out = child.read_rest(kPatience);
        EXPECT_EQ(child.wait_exit(kPatience), 0) << child.err_text();
        return out.value_or("");
    };
    const std::size_t n = test::breakers().size();
    {
        SCOPED_TRACE("inbox");
        test::expect_no_forged_header(run({"inbox", "alpha", "--peek"}), "from mallory  2", n);
    }
    {
        SCOPED_TRACE("inbox --thread");
        test::expect_no_forged_header(run({"inbox", "alpha", "--thread", ids[2]}),
                                      "from mallory  2", 1);
    }
    // A log's header begins with the time, which a text cannot either.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"log", "alpha"}, {"log", "--thread", ids[3]}}) {
        SCOPED_TRACE(args[1]);
        test::expect_no_forged_header(run(args), "20", args[1] == "alpha" ? n : 1);
    }
    // The text itself is kept as it came, in the JSON.
    const auto json = nlohmann::json::parse(run({"inbox", "alpha", "--json"}));
    ASSERT_EQ(json.at("messages").size(), n);
    EXPECT_EQ(json["messages"][1]["text"], test::forged_text("\r"));
}

// Many messages are taken a page at a time: each page claimed, written and
// marked before the next is taken, so that only a page is ever held; a
// page is at most so many messages, or as many as reach so many bytes.
TEST(InboxPages, EachPageIsWrittenAndMarkedBeforeTheNext) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    std::filesystem::create_directories(alpha.dir);
    // Five of these reach a page's bytes, four do not; each is well below
    // the longest message.
    const std::string big(kInboxPageBytes / 5 + 16, 'x');
    struct Case {
        const char* what;
        std::size_t messages;
        const std::string* text;
        std::vector<std::size_t> pages;
    };
    const std::string small = "hi";
    const std::vector<Case> cases = {
        {"one page", 3, &small, {3}},
        {"a full page and nothing after it", kInboxPageMessages, &small, {kInboxPageMessages, 0}},
        {"by count",
         kInboxPageMessages * 2 + 50,
         &small,
         {kInboxPageMessages, kInboxPageMessages, 50}},
        {"by bytes", 11, &big, {5, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fill(alpha, c.messages, *c.text);
        std::vector<std::size_t> pages;
        std::size_t taken = 0;
        std::vector<std::string> order;
        InboxRequest request;
        request.id = "alpha";
        auto done = inbox_pages(home.home(), request, [&](const InboxOutcome& page, bool last) {
            // What earlier pages took is marked already.
            EXPECT_EQ(spool_pending_count(alpha).value(),
                      static_cast<std::int64_t>(c.messages - taken));
            EXPECT_EQ(last, pages.size() + 1 == c.pages.size());
            pages.push_back(page.messages.size());
            taken += page.messages.size();
            for (const InboxMessage& m : page.messages)
                order.push_back(m.text.substr(c.text->size()));
            return true;
        });
        ASSERT_TRUE(done.is_ok()) << done.error().message;
        EXPECT_EQ(pages, c.pages);
        ASSERT_EQ(order.size(), c.messages);
        for (std::size_t i = 0; i < c.messages; ++i) EXPECT_EQ(order[i], std::to_string(i));
        EXPECT_EQ(spool_pending_count(alpha).value(), 0);
    }
}

// A page that cannot be written stays pending, with every page after it;
// those written before it are taken.
TEST(InboxPages, APageNotWrittenStaysPendingWithTheRest) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    std::filesystem::create_directories(alpha.dir);
    const std::size_t total = kInboxPageMessages * 3;
    fill(alpha, total, "m");
    InboxRequest request;
    request.id = "alpha";
    int calls = 0;
    auto done =
        inbox_pages(home.home(), request, [&](const InboxOutcome&, bool) { return ++calls < 2; });
    ASSERT_TRUE(done.is_err());
    EXPECT_NE(done.error().message.find("stay pending"), std::string::npos);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(spool_pending_count(alpha).value(),
              static_cast<std::int64_t>(total - kInboxPageMessages));

    // One call of a tool, or of inbox_result, takes one page; the rest
    // waits for the next.
    auto one = inbox_result(home.home(), request, [](const InboxOutcome&) { return true; });
    ASSERT_TRUE(one.is_ok());
    EXPECT_EQ(one.value().messages.size(), kInboxPageMessages);
    EXPECT_EQ(one.value().messages.front().text, "m" + std::to_string(kInboxPageMessages));
    EXPECT_EQ(spool_pending_count(alpha).value(), static_cast<std::int64_t>(kInboxPageMessages));
}

// The command line's JSON of several pages is still one record, each page
// a piece of it on a line of its own; one page is one line, as ever.
TEST(InboxPages, TheJsonOfEveryPageIsOneRecord) {
    const test::TempHome home;
    const Perch alpha = resolve_perch(home.home(), "alpha");
    std::filesystem::create_directories(alpha.dir);
    const auto inbox_json = [&] {
        auto child = test::PipeChild::start(test::zib_program(), {"inbox", "alpha", "--json"});
        auto out = child.read_rest(kPatience);
        EXPECT_EQ(child.wait_exit(kPatience), 0) << child.err_text();
        return out.value_or("");
    };
    ASSERT_TRUE(spool_enqueue(alpha, "beta", "one").is_ok());
    const std::string single = inbox_json();
    EXPECT_EQ(test::lines_of(single).size(), 1u) << single;
    EXPECT_EQ(nlohmann::json::parse(single).at("messages").size(), 1u);

    const std::size_t total = kInboxPageMessages * 2 + 7;
    fill(alpha, total, "m");
    const std::string paged = inbox_json();
    EXPECT_EQ(test::lines_of(paged).size(), 3u);
    const auto record = nlohmann::json::parse(paged);
    EXPECT_EQ(record.at("zib_id"), "alpha");
    ASSERT_EQ(record.at("messages").size(), total);
    for (std::size_t i = 0; i < total; ++i) {
        EXPECT_EQ(record["messages"][i]["text"], "m" + std::to_string(i));
    }
    EXPECT_EQ(nlohmann::json::parse(inbox_json()),
              nlohmann::json::parse(R"({"zib_id":"alpha","messages":[]})"));
}

}  // namespace
}  // namespace zib
