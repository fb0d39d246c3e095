// What send, ring, stop and the commands that take a message id report,
// end to end through the command line: every status word, exit status and
// id says what happened. Perches are brought up with `zib perch --detach`
// in a temporary home and killed when the test ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::run_zib;
using test::ScopedEnv;

nlohmann::json json_of(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

const std::string kAnonymous =
    "sent without a sender (no --from, and ZIB is not set): nobody can reply\n";

class Reports : public ::testing::Test {
  protected:
    ~Reports() override {
        for (const std::uint32_t pid : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // `zib perch <id> --detach` with the extra arguments (a state).
    void up(const std::string& id, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"perch", id, "--detach", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const test::ChildRun run = run_zib(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto started = json_of(run.out);
        ASSERT_TRUE(started.is_object()) << run.out;
        pids_.push_back(started["pid"].get<std::uint32_t>());
    }

    // The texts in the perch's spool, pending or not, oldest first.
    std::vector<std::string> texts_for(const std::string& id) {
        std::vector<std::string> texts;
        const auto rows = test::spool_rows(home_.zibery() / id / "spool.db");
        if (!rows) return texts;
        for (const auto& [from, text] : *rows) texts.push_back(text);
        return texts;
    }

    // The targets of a send's JSON array, in order.
    static std::vector<std::string> targets_of(const nlohmann::json& outcomes) {
        std::vector<std::string> targets;
        if (!outcomes.is_array()) return targets;
        for (const auto& o : outcomes) targets.push_back(o.value("target", "?"));
        return targets;
    }

    test::TempHome home_;
    ScopedEnv no_zib_{"ZIB", std::nullopt};
    ScopedEnv no_colour_{"NO_COLOR", "1"};
    std::vector<std::uint32_t> pids_;
};

// @all is every live perch (state live, online) but the sender: not a
// listener, a capsule, nor a live perch whose session ended; each gets it
// once, sent.
TEST_F(Reports, AllIsEveryLivePerchButTheSender) {
    up("s", {"--state", "live"});
    up("l1", {"--state", "live"});
    up("l2", {"--state", "live"});
    up("lis");
    up("cap", {"--state", "capsule"});
    test::write_perch_record(home_.zibery() / "gone", "live");  // its session ended
    fs::create_directories(home_.zibery() / "down");

    struct Case {
        std::vector<std::string> args;  // after "send @all"
        std::vector<std::string> targets;
        std::string err;
    };
    const Case cases[] = {
        {{"one", "--from", "s"}, {"l1", "l2"}, ""},
        {{"two", "--from", "l1"}, {"l2", "s"}, ""},
        // No sender at all: every live perch, and a word that nobody can
        // reply.
        {{"three"}, {"l1", "l2", "s"}, kAnonymous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args{"send", "@all"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--json");
        const test::ChildRun run = run_zib(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
        const auto outcomes = json_of(run.out);
        EXPECT_EQ(targets_of(outcomes), c.targets) << run.out;
        for (const auto& o : outcomes) EXPECT_EQ(o.value("status", ""), "sent") << o.dump();
    }
    EXPECT_EQ(texts_for("s"), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(texts_for("l1"), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(texts_for("l2"), (std::vector<std::string>{"one", "two", "three"}));
    for (const char* id : {"lis", "cap", "gone", "down"}) {
        EXPECT_EQ(texts_for(id), std::vector<std::string>{}) << id;
    }
}

// Each target of a list is tried and reported, one that cannot take the
// message among them: its error is its entry, the others get theirs once,
// and the exit status says not all did.
TEST_F(Reports, EachTargetOfAListIsTriedAndReported) {
    fs::create_directories(home_.zibery() / "a");
    fs::create_directories(home_.zibery() / "c");
    // b's spool cannot be opened: nothing can be queued for it.
    fs::create_directories(home_.zibery() / "b" / "spool.db");

    const test::ChildRun json = run_zib({"send", "a,b,ghost,c", "hi", "--from", "s", "--json"});
    EXPECT_EQ(json.status, 1) << json.err;
    const auto outcomes = json_of(json.out);
    ASSERT_TRUE(outcomes.is_array()) << json.out;
    EXPECT_EQ(targets_of(outcomes), (std::vector<std::string>{"a", "b", "ghost", "c"}));
    EXPECT_EQ(outcomes[0].value("status", ""), "queued");
    EXPECT_EQ(outcomes[1].size(), 2u) << outcomes[1].dump();
    EXPECT_EQ(outcomes[1].value("error", "").rfind("failed to queue the message for b: ", 0), 0u)
        << outcomes[1].dump();
    EXPECT_EQ(outcomes[2], json_of(R"({"target":"ghost","status":"no_perch","queued":false})"));
    EXPECT_EQ(outcomes[3].value("status", ""), "queued");

    const test::ChildRun text = run_zib({"send", "a,b,c", "again", "--from", "s"});
    EXPECT_EQ(text.status, 1);
    const std::vector<std::string> lines = test::lines_of(test::masked_ids(text.out));
    ASSERT_EQ(lines.size(), 3u) << text.out;
    EXPECT_EQ(lines[0].rfind("queued for a [<short id>]", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("nothing sent to b: failed to queue the message for b: ", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("queued for c [<short id>]", 0), 0u) << lines[2];

    for (const char* id : {"a", "c"}) {
        EXPECT_EQ(texts_for(id), (std::vector<std::string>{"hi", "again"})) << id;
    }
    // All of them got theirs: exit 0.
    EXPECT_EQ(run_zib({"send", "a,c", "third", "--from", "s"}).status, 0);
}

// The ring's line for people names its message; its time-out is printed
// as it was given; a ring whose message could only be queued says no reply
// can come and exits 3.
TEST_F(Reports, ARingSaysWhichMessageAndHowLongItWaited) {
    up("asker");
    up("answerer");
    // The replier takes its message and answers it by its id.
    const std::string zib = std::string(ZIB_BIN_DIR) + "/zib";
    test::ChildSpec replier;
    replier.argv = {"/bin/sh", "-c",
                    "id=$(\"$0\" inbox answerer --wait 20 --json | "
                    "sed -n 's/.*\"message\":\"\\([0-9a-f]\\{32\\}\\)\".*/\\1/p') && "
                    "[ -n \"$id\" ] && \"$0\" reply \"$id\" 'forty two' --from answerer",
                    zib};
    test::ChildRun replied;
    std::thread answering([&] { replied = test::run_child(replier); });
    const test::ChildRun rung =
        run_zib({"ring", "answerer", "what?", "--from", "asker", "--timeout", "20"});
    answering.join();
    ASSERT_EQ(replied.status, 0) << replied.err;
    EXPECT_EQ(rung.status, 0) << rung.err;
    EXPECT_EQ(test::masked_ids(rung.out), "reply from answerer  re <short id>\n    forty two\n");
    // The id is the message's, the one the receipt knows.
    const std::string shown = rung.out.substr(rung.out.find("re ") + 3, 12);
    const test::ChildRun receipt = run_zib({"receipt", shown, "--json"});
    EXPECT_EQ(json_of(receipt.out)["receipts"][0].value("state", ""), "answered") << receipt.out;

    struct Wait {
        const char* given;
        const char* printed;
    };
    for (const Wait w :
         {Wait{"1.5", "1.5"}, Wait{"0.5", "0.5"}, Wait{"1", "1"}, Wait{"0.25", "0.25"}}) {
        SCOPED_TRACE(w.given);
        const test::ChildRun silent =
            run_zib({"ring", "answerer", "still?", "--from", "asker", "--timeout", w.given});
        EXPECT_EQ(silent.status, 1);
        EXPECT_EQ(test::masked_ids(silent.err), std::string("zib: no reply from answerer within ") +
                                                    w.printed +
                                                    " s (the message <short id> was delivered)\n");
    }

    fs::create_directories(home_.zibery() / "sleeping");
    const test::ChildRun queued = run_zib({"ring", "sleeping", "wake", "--from", "asker"});
    EXPECT_EQ(queued.status, 3);
    EXPECT_EQ(test::masked_ids(queued.out),
              "queued for sleeping [<short id>]: not online, or it did not take the message in "
              "time, so no reply can come now (the message waits in its spool)\n");
    const test::ChildRun queued_json =
        run_zib({"ring", "sleeping", "wake", "--from", "asker", "--json"});
    EXPECT_EQ(queued_json.status, 3);
    EXPECT_EQ(json_of(queued_json.out).value("status", ""), "queued") << queued_json.out;
    EXPECT_EQ(texts_for("sleeping"), (std::vector<std::string>{"wake", "wake"}));
}

// A ring and an inbox of the same perch, both waiting when the reply
// comes: whichever takes it, the ring ends with the reply, every time.
TEST_F(Reports, ARingGetsItsReplyWhenAnInboxWaitsBesideIt) {
    up("asker");
    up("answerer");
    const std::string zib = std::string(ZIB_BIN_DIR) + "/zib";
    int inbox_took = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        test::ChildSpec replier;
        replier.argv = {"/bin/sh", "-c",
                        "id=$(\"$0\" inbox answerer --wait 20 --json | "
                        "sed -n 's/.*\"message\":\"\\([0-9a-f]\\{32\\}\\)\".*/\\1/p') && "
                        "[ -n \"$id\" ] && sleep 0.2 && "
                        "\"$0\" reply \"$id\" 'answer " +
                            std::to_string(round) + "' --from answerer",
                        zib};
        test::ChildRun replied;
        test::ChildRun read;
        std::thread answering([&] { replied = test::run_child(replier); });
        std::thread reading([&] { read = run_zib({"inbox", "asker", "--wait", "20", "--json"}); });
        const test::ChildRun rung =
            run_zib({"ring", "answerer", "q", "--from", "asker", "--timeout", "20", "--json"});
        answering.join();
        // An inbox still waiting (the ring took the reply) ends with a note.
        (void)run_zib({"send", "asker", "done", "--from", "answerer"});
        reading.join();
        ASSERT_EQ(replied.status, 0) << replied.err;
        EXPECT_EQ(rung.status, 0) << rung.err;
        const auto ring = json_of(rung.out);
        EXPECT_EQ(ring.value("status", ""), "sent_and_replied") << rung.out;
        EXPECT_EQ(ring.value("reply", ""), "answer " + std::to_string(round)) << rung.out;
        const auto inbox = json_of(read.out);
        ASSERT_TRUE(inbox.is_object()) << read.out << read.err;
        for (const auto& m : inbox["messages"]) inbox_took += m.value("text", "") != "done";
        // What the inbox did not take waits for the next round's.
        (void)run_zib({"inbox", "asker"});
    }
    std::cout << "the inbox took the reply in " << inbox_took << " of 6 rounds\n";
}

// Every command that takes a message id reads it the same way: an empty
// one, or one with a blank around it, is refused in the same words, exit 1,
// whatever a message it would name without the blank.
TEST_F(Reports, EveryCommandRefusesAnEmptyOrPaddedIdTheSameWay) {
    fs::create_directories(home_.zibery() / "bob");
    const auto sent = json_of(run_zib({"send", "bob", "hi", "--from", "alice", "--json"}).out);
    const std::string id = sent.value("message", "");
    ASSERT_TRUE(test::is_message_id(id)) << sent.dump();
    const std::string prefix = id.substr(0, 8);

    struct Given {
        std::string id;
        std::string shown;
    };
    const Given given[] = {
        {"", "\"\""},
        {" " + prefix, "\" " + prefix + "\""},
        {prefix + " ", "\"" + prefix + " \""},
        {"\t" + prefix, "\"\\x09" + prefix + "\""},
        {"1", "1"},
    };
    for (const Given& g : given) {
        const std::vector<std::vector<std::string>> commands = {
            {"reply", g.id, "x", "--from", "bob"}, {"receipt", g.id},
            {"inbox", "bob", "--thread", g.id},    {"log", "--thread", g.id},
            {"log", "--thread", g.id, "--json"},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(args.front() + " [" + g.id + "]");
            const test::ChildRun run = run_zib(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "zib: not a message id: " + g.shown +
                                   " (an id is 32 hex digits; its first 8 or more will do)\n");
        }
    }
    // Unpadded, the same prefix names the message.
    EXPECT_EQ(run_zib({"receipt", prefix}).status, 0);
    EXPECT_EQ(run_zib({"log", "--thread", prefix}).status, 0);
}

// A reply goes to the sender of what it answers; a reply to one's own
// message goes where that message went.
TEST_F(Reports, AReplyToOnesOwnMessageGoesWhereItWent) {
    fs::create_directories(home_.zibery() / "alice");
    fs::create_directories(home_.zibery() / "bob");
    const auto asked = json_of(run_zib({"send", "bob", "q", "--from", "alice", "--json"}).out);
    const std::string q = asked.value("message", "");
    struct Case {
        const char* from;
        const char* to;
    };
    for (const Case c : {Case{"alice", "bob"}, Case{"bob", "alice"}}) {
        SCOPED_TRACE(c.from);
        const test::ChildRun run = run_zib({"reply", q, "more", "--from", c.from, "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(json_of(run.out).value("target", ""), c.to) << run.out;
    }
    EXPECT_EQ(texts_for("bob"), (std::vector<std::string>{"q", "more"}));
    EXPECT_EQ(texts_for("alice"), (std::vector<std::string>{"more"}));
}

// stop stops only what there is: an id with no perch is an error; a
// perch that was down with nothing to clean is not "stopped"; --all lists
// only the perches it ended or cleaned; no id at all is the command's own
// error.
TEST_F(Reports, StopReportsOnlyWhatItStopped) {
    up("up1");
    test::write_perch_record(home_.zibery() / "down", "listener");
    test::write_perch_record(home_.zibery() / "stale", "listener");
    test::write_file(home_.zibery() / "stale" / "ready", "");
    fs::create_directories(home_.zibery() / "bare");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"stop", "nosuch"}, 1, "", "zib: no perch named nosuch\n"},
        {{"stop", "nosuch", "--json"}, 1, "", "zib: no perch named nosuch\n"},
        {{"stop"}, 1, "", "zib: stop requires an ID or --all\n"},
        {{"stop", "down"}, 0, "down was not running: nothing to stop\n", ""},
        {{"stop", "down", "--json"}, 0, "{\"stopped\":[],\"mode\":\"single\"}\n", ""},
        {{"stop", "--all", "--json"}, 0, "", ""},  // checked below
        {{"stop", "--all"}, 0, "no perches to stop\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const test::ChildRun run = run_zib(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        if (c.args == std::vector<std::string>{"stop", "--all", "--json"}) {
            // The perch that was up, the stale one and the directory without
            // a record, in the walk's order; not the one that was down.
            const auto stopped = json_of(run.out)["stopped"];
            std::vector<std::string> ids(stopped.begin(), stopped.end());
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, (std::vector<std::string>{"bare", "stale", "up1"})) << run.out;
        } else {
            EXPECT_EQ(run.out, c.out);
        }
    }
    EXPECT_FALSE(fs::exists(home_.zibery() / "nosuch"));
    EXPECT_TRUE(fs::exists(home_.zibery() / "down" / "info.json"));
}

}  // namespace
}  // namespace zib
