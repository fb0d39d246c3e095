// Conversations end to end: perches brought up with `zib perch --detach`,
// talking through the command line in a temporary home. Every perch a test
// starts is ended when the test ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "home/frame.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::run_zib;

nlohmann::json json_of(const test::ChildRun& run) {
    return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

class ConversationE2E : public ::testing::Test {
  protected:
    ~ConversationE2E() override {
        for (const std::uint32_t pid : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    void up(const std::string& id) {
        const test::ChildRun run = run_zib({"perch", id, "--detach", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto started = json_of(run);
        ASSERT_TRUE(started.is_object()) << run.out;
        pids_.push_back(started["pid"].get<std::uint32_t>());
    }

    // Runs a command that prints one JSON record; the record.
    nlohmann::json json_run(const std::vector<std::string>& args, int status = 0) {
        const test::ChildRun run = run_zib(args);
        EXPECT_EQ(run.status, status) << run.err;
        const auto record = json_of(run);
        EXPECT_FALSE(record.is_discarded()) << run.out;
        return record;
    }

    test::TempHome home_;
    std::vector<std::uint32_t> pids_;
};

// A question and three replies back and forth between two perches; each
// reply goes to the sender of what it answers, and the thread reads back
// whole, in order, from either end.
TEST_F(ConversationE2E, AThreadOfRepliesReadsBackInOrder) {
    up("alice");
    up("bob");
    const auto asked = json_run({"send", "bob", "what", "is", "it?", "--from", "alice", "--json"});
    ASSERT_EQ(asked["status"], "sent");
    const std::string q = asked["message"];
    EXPECT_TRUE(is_message_id(q)) << q;

    // bob reads it, with its id, and answers; alice answers the answer, and
    // so on.
    const auto bob_inbox = json_run({"inbox", "bob", "--json"});
    ASSERT_EQ(bob_inbox["messages"].size(), 1u);
    EXPECT_EQ(bob_inbox["messages"][0]["message"], q);
    EXPECT_TRUE(bob_inbox["messages"][0]["reply_to"].is_null());
    std::string last = q;
    const std::vector<std::pair<std::string, std::string>> turns = {
        {"bob", "forty two"}, {"alice", "sure?"}, {"bob", "quite"}};
    for (const auto& [who, words] : turns) {
        const auto replied =
            json_run({"reply", last.substr(0, 10), words, "--from", who, "--json"});
        EXPECT_EQ(replied["status"], "sent");
        EXPECT_EQ(replied["target"], who == "bob" ? "alice" : "bob");
        last = replied["message"];
    }
    const auto alice_inbox = json_run({"inbox", "alice", "--json"});
    ASSERT_EQ(alice_inbox["messages"].size(), 2u);
    EXPECT_EQ(alice_inbox["messages"][0]["reply_to"], q);

    const std::vector<std::string> expected = {"what is it?", "forty two", "sure?", "quite"};
    for (const std::string& id : {q, last}) {
        const auto thread = json_run({"inbox", "alice", "--thread", id, "--json"});
        std::vector<std::string> texts;
        for (const auto& m : thread["messages"]) texts.push_back(m["text"]);
        EXPECT_EQ(texts, expected);
        const auto logged = json_run({"log", "--thread", id, "--json"});
        texts.clear();
        for (const auto& m : logged["messages"]) texts.push_back(m["text"]);
        EXPECT_EQ(texts, expected);
    }
    // The question was answered, by bob's first reply.
    const auto receipt = json_run({"receipt", q, "--json"});
    EXPECT_EQ(receipt["receipts"][0]["state"], "answered");

    // An id nobody knows, or no id at all: a clear error, exit 1.
    const test::ChildRun unknown = run_zib({"reply", std::string(32, '0'), "x", "--from", "bob"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no message"), std::string::npos) << unknown.err;
    const test::ChildRun malformed = run_zib({"inbox", "--thread", "../x", "alice"});
    EXPECT_EQ(malformed.status, 1);
    EXPECT_NE(malformed.err.find("not a message id"), std::string::npos) << malformed.err;
}

// One note to three perches, one of them down: two sent, one queued, and
// each perch has it exactly once, under an id of its own.
TEST_F(ConversationE2E, ANoteToSeveralPerchesGoesToEachOnce) {
    up("p1");
    up("p2");
    fs::create_directories(home_.zibery() / "p3");
    const test::ChildRun run =
        run_zib({"send", "p1,p2,p3", "stand-up", "at", "ten", "--from", "lead", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto outcomes = json_of(run);
    ASSERT_TRUE(outcomes.is_array()) << run.out;
    ASSERT_EQ(outcomes.size(), 3u);
    const std::vector<std::string> statuses = {"sent", "sent", "queued"};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outcomes[i]["target"], "p" + std::to_string(i + 1));
        EXPECT_EQ(outcomes[i]["status"], statuses[i]);
        ids.push_back(outcomes[i]["message"]);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    for (const std::string id : {"p1", "p2", "p3"}) {
        const auto inbox = json_run({"inbox", id, "--json"});
        ASSERT_EQ(inbox["messages"].size(), 1u) << id;
        EXPECT_EQ(inbox["messages"][0]["text"], "stand-up at ten");
    }
    // A name in the list that is no perch: the others still get it, and
    // the command says so with exit 1.
    const test::ChildRun partly = run_zib({"send", "p1,ghost", "hi", "--from", "lead"});
    EXPECT_EQ(partly.status, 1);
    EXPECT_NE(partly.out.find("no perch named ghost"), std::string::npos) << partly.out;
    EXPECT_EQ(json_run({"inbox", "p1", "--json"})["messages"].size(), 1u);

    // @all: every live perch but the sender, and these listeners are none.
    const test::ChildRun everyone = run_zib({"send", "@all", "bye", "--from", "p1", "--json"});
    EXPECT_EQ(everyone.status, 1);
    EXPECT_EQ(everyone.out, "");
    EXPECT_EQ(everyone.err, "zib: no live perch to send to but p1\n");
}

}  // namespace
}  // namespace zib
