// The send, list and stop commands against temporary homes with real perch
// directories, spools, a registry, a loopback listener and child processes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs_util.h"
#include "commands/list.h"
#include "commands/outcomes.h"
#include "commands/send.h"
#include "commands/stop.h"
#include "home/frame.h"
#include "home/layout.h"
#include "home/limits.h"
#include "home/perch_path.h"
#include "home/perch_walk.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::TempHome;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Calls send_result, list_result and stop_result inside the test process and checks both the
// returned outcome and what is left on disk. Each test builds its perches from parts: a directory,
// an info.json record, a ready file, and where needed a registry row, a listener or a child
// process. The commands find all of this through the temporary home, so the parts must be in place
// before the call. The stop tests follow two endings, a soft clean that keeps the record and
// spool, and a full delete.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The outcome of a send that must not fail, its message id checked and put
// aside: a message sent or queued has one, of the shape of an id; nothing
// sent has none.
SendOutcome send_ok(const Home& home, std::string_view target, std::string_view from,
                    std::string_view body) {
    auto r = send_result(home, target, from, body);
    EXPECT_TRUE(r.is_ok()) << (r.is_err() ? r.error().message : "");
    // A failed send is already recorded as a test failure above. The default outcome lets the
    // caller's comparison go on without reading a value that is not there.
    if (r.is_err()) return SendOutcome{};
    SendOutcome outcome = r.value();
    const bool went = outcome.status == SendStatus::Sent || outcome.status == SendStatus::Queued;
    // Checked in both directions: a queued message without an id fails, and so does a NoPerch
    // outcome that carries one.
    EXPECT_EQ(outcome.message.has_value(), went) << outcome.message.value_or("(no id)");
    if (outcome.message) {
        EXPECT_TRUE(test::is_message_id(*outcome.message)) << *outcome.message;
    }
    // Without the id, which no test can know beforehand, callers can compare the whole outcome
    // with a literal such as {"alpha", Queued, true}.
    outcome.message = std::nullopt;
    return outcome;
}

// ---- send -------------------------------------------------------------

TEST(Send, MissingPerchIsNoPerchAndLeavesNothingBehind) {
    TempHome home;
    // The missing perch is reported ahead of the blank text: "   " and "" give NoPerch here, while
    // a blank text to an existing perch gives EmptyMessage.
    for (const char* body : {"hello", "   ", ""}) {
        EXPECT_EQ(send_ok(home.home(), "ghost", "me", body),
                  (SendOutcome{"ghost", SendStatus::NoPerch, false}));
    }
    // directory_iterator throws on a missing directory, so this also shows that zibery itself
    // exists by now and is empty.
    EXPECT_EQ(dir_names(home.zibery()), std::vector<std::string>{});
}

TEST(Send, BlankBodyToAnExistingPerchWritesNothing) {
    TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    // The bytes e2 80 83 are U+2003, an em space: trimming has to cover Unicode blanks as well as
    // ASCII ones, or this body would count as text.
    EXPECT_EQ(send_ok(home.home(), "alpha", "me", " \t\n\xe2\x80\x83 "),
              (SendOutcome{"alpha", SendStatus::EmptyMessage, false}));
    EXPECT_TRUE(fs::is_empty(home.zibery() / "alpha"));
}

TEST(Send, NotLivePerchGetsTheTrimmedMessageInItsSpool) {
    TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    fs::create_directories(dir);
    EXPECT_EQ(send_ok(home.home(), "alpha", "beta", "  hi there \n"),
              (SendOutcome{"alpha", SendStatus::Queued, true}));
    // Only the outer blanks go; the space inside "hi there" stays.
    EXPECT_EQ(test::spool_rows(dir / "spool.db"), (Rows{{"beta", "hi there"}}));
    EXPECT_TRUE(fs::exists(dir / ".has-messages"));
}

TEST(Send, LivenessDecidesSentOnlyWhenAListenerTookTheMessage) {
    TempHome home;
    test::SleepingChild parent;
    const std::uint32_t dead = test::reaped_pid();
    struct Case {
        const char* id;
        bool ready;
        std::string record;  // "" = no info.json, "garbage" = unreadable
        std::optional<std::uint32_t> parent_pid;
        bool live;
    };
    // The ready file is needed for a perch to be live, whatever its record says: "not-ready" has a
    // running pid and still is not. With the file, a perch counts as live unless its record gives
    // a numeric pid that is gone and no living parent. So the text "1234" in quotes, a broken
    // record and no record at all leave it live, and "dead-live-parent" is live through its parent
    // alone.
    const Case cases[] = {
        {"unreadable", true, "garbage", std::nullopt, true},
        {"no-record", true, "", std::nullopt, true},
        {"own-pid", true, std::to_string(test::own_pid()), std::nullopt, true},
        {"text-pid", true, "\"1234\"", std::nullopt, true},
        {"dead-live-parent", true, std::to_string(dead), parent.pid(), true},
        {"dead-no-parent", true, std::to_string(dead), std::nullopt, false},
        {"dead-dead-parent", true, std::to_string(dead), dead, false},
        {"not-ready", false, std::to_string(test::own_pid()), std::nullopt, false},
    };
    // The cases share one home, but each has its own id and so its own directory, spool and
    // registry row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path dir = home.zibery() / c.id;
        fs::create_directories(dir);
        if (c.ready) test::write_file(dir / "ready", "");
        if (c.record == "garbage") {
            test::write_file(dir / "info.json", "{not json");
        } else if (!c.record.empty()) {
            test::write_perch_record(dir, "listener", c.record, c.parent_pid);
        }
        // Without a listener the message lands in the spool, and that is
        // what the status says, however live the target is.
        const SendOutcome spooled = send_ok(home.home(), c.id, "me", "hello");
        EXPECT_EQ(spooled, (SendOutcome{c.id, SendStatus::Queued, true}));
        EXPECT_EQ(test::spool_rows(dir / "spool.db"), (Rows{{"me", "hello"}}));

        // A listener that only reads frames (it advertises no proof key)
        // proves nothing: it takes the message only while the target is
        // live ("sent"); otherwise it is written nothing and the message is
        // queued.
        test::LoopbackListener listener;
        // The row is added only after the first send, so the same perch is tried once without a
        // listener and once with one.
        test::insert_registry_row(home.zibery(), c.id, listener.address(), test::own_pid());
        const SendOutcome over_tcp = send_ok(home.home(), c.id, "me", "again");
        EXPECT_EQ(over_tcp.status, c.live ? SendStatus::Sent : SendStatus::Queued);
        EXPECT_EQ(over_tcp.queued, !c.live);
        // Any connection was made before send returned.
        EXPECT_EQ(listener.received(c.live ? 5000 : 200).has_value(), c.live);
        // The spool shows which way the second message went. For a live perch it still holds
        // "hello" alone; otherwise "again" is the second row, in the order sent.
        EXPECT_EQ(test::spool_rows(dir / "spool.db"),
                  c.live ? (Rows{{"me", "hello"}}) : (Rows{{"me", "hello"}, {"me", "again"}}));
    }
}

TEST(Send, ALineBreakInTheSenderIsRefused) {
    TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    // A frame names its sender in a first line "__REPLY_TO__:" and ends that line with a line
    // break. A sender holding a line break could therefore add a second such line, here one naming
    // mallory.
    auto r = send_result(home.home(), "alpha", "bob\n__REPLY_TO__:mallory", "hello");
    ASSERT_TRUE(r.is_err());
    // The refusal must not fall back to the spool, as a failed delivery does.
    EXPECT_FALSE(fs::exists(home.zibery() / "alpha" / "spool.db"));
}

// A text is measured after trimming; one over the cap, or a sender id over
// its own, is refused before the home is touched, with the sizes named.
TEST(Send, TextsAndSenderIdsOverTheirCapsAreRefusedBeforeAnythingIsWritten) {
    const std::string at_cap(kMaxMessageBytes, 'm');
    struct Case {
        const char* name;
        std::string sender;
        std::string body;
        std::optional<std::string> refused;  // words the error must hold
    };
    // The second case is 1048581 bytes as given, three blanks before and two after the text, yet
    // it passes because trimming brings it back to 1048576. The third has no blanks to lose and is
    // refused at 1048577. The sender cap is tested the same way, with one byte more than 1024.
    const Case cases[] = {
        {"a text of the cap", "me", at_cap, std::nullopt},
        {"a text of the cap with blanks around", "me", "  \n" + at_cap + " \t", std::nullopt},
        {"a byte over the cap", "me", at_cap + "m",
         "1048577 bytes long, more than the cap of 1048576"},
        {"a sender id over its cap", std::string(FRAME_SENDER_ID_MAX_BYTES + 1, 's'), "hi",
         "1025 bytes long, more than the cap of 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path dir = home.zibery() / "alpha";
        fs::create_directories(dir);
        auto sent = send_result(home.home(), "alpha", c.sender, c.body);
        if (c.refused) {
            ASSERT_TRUE(sent.is_err());
            EXPECT_NE(sent.error().message.find(*c.refused), std::string::npos)
                << sent.error().message;
            // An empty directory means neither a spool nor a .has-messages marker was made before
            // the refusal.
            EXPECT_TRUE(fs::is_empty(dir));
        } else {
            ASSERT_TRUE(sent.is_ok()) << sent.error().message;
            EXPECT_EQ(sent.value().status, SendStatus::Queued);
            // Both accepted cases must store at_cap exactly, so the blanks around the second text
            // are gone from the spool as well.
            EXPECT_EQ(test::spool_rows(dir / "spool.db"), (Rows{{c.sender, at_cap}}));
        }
    }
}

TEST(Send, LiveListenerTakesTheExactFrameAndTheSpoolStaysUntouched) {
    TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    test::write_file(dir / "ready", "");
    test::write_perch_record(dir, "listener", std::to_string(test::own_pid()));
    test::LoopbackListener listener;
    test::insert_registry_row(home.zibery(), "alpha", listener.address(), test::own_pid());

    EXPECT_EQ(send_ok(home.home(), "alpha", "alpha", " hi "),
              (SendOutcome{"alpha", SendStatus::Sent, false}));
    // The first four bytes are the length of the rest, highest byte first: 0x16 is 22, made of 19
    // bytes for "__REPLY_TO__:alpha" with its line break and 3 for "hi" with its own. The size 26
    // is given explicitly, since a string built from the literal alone would end at the first zero
    // byte.
    EXPECT_EQ(listener.received(5000), std::string("\x00\x00\x00\x16__REPLY_TO__:alpha\nhi\n", 26));
    EXPECT_FALSE(fs::exists(dir / "spool.db"));
    // The marker belongs to queued messages; a message the listener took leaves neither file.
    EXPECT_FALSE(fs::exists(dir / ".has-messages"));
}

// "queued" means in the spool: a listener that proves nothing, registered
// for a perch that is not online, is written nothing at all.
TEST(Send, NotLiveTargetsListenerWithoutAProofKeyGetsNothingAndTheMessageIsQueued) {
    TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    test::write_file(dir / "ready", "");
    // The perch is ready, but its recorded process is gone and it has no parent, so it is not
    // live. The registry row below carries a running pid, and that must not make up for it.
    test::write_perch_record(dir, "listener", std::to_string(test::reaped_pid()));
    test::LoopbackListener listener;
    test::insert_registry_row(home.zibery(), "alpha", listener.address(), test::own_pid());

    EXPECT_EQ(send_ok(home.home(), "alpha", "", "hi"),
              (SendOutcome{"alpha", SendStatus::Queued, true}));
    EXPECT_EQ(listener.received(200), std::nullopt);
    // An empty sender is allowed and is stored as an empty string.
    EXPECT_EQ(test::spool_rows(dir / "spool.db"), (Rows{{"", "hi"}}));
}

TEST(Send, RefusingListenerLosesItsRowOnlyWhenItsProcessIsGone) {
    TempHome home;
    fs::create_directories(home.zibery() / "dead");
    fs::create_directories(home.zibery() / "alive");
    // The two rows differ only in their pid; both addresses refuse the connection, so the process
    // alone decides whether the row stays.
    test::insert_registry_row(home.zibery(), "dead", test::refused_address(), test::reaped_pid());
    test::insert_registry_row(home.zibery(), "alive", test::refused_address(), test::own_pid());

    EXPECT_EQ(send_ok(home.home(), "dead", "me", "m1").status, SendStatus::Queued);
    EXPECT_EQ(send_ok(home.home(), "alive", "me", "m2").status, SendStatus::Queued);
    // The row is dropped only when the connection was refused and its process is gone. Either way
    // the message itself must reach the spool, as the last two checks show.
    EXPECT_EQ(test::registry_rows(home.zibery(), "dead"), 0);
    EXPECT_EQ(test::registry_rows(home.zibery(), "alive"), 1);
    EXPECT_EQ(test::spool_rows(home.zibery() / "dead" / "spool.db"), (Rows{{"me", "m1"}}));
    EXPECT_EQ(test::spool_rows(home.zibery() / "alive" / "spool.db"), (Rows{{"me", "m2"}}));
}

TEST(Send, UnparsableRegisteredAddressFallsBackToTheSpool) {
    TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    // The registered pid is one that has ended. If a connection had been tried and refused, the
    // row would have been removed, as in the test above, so the row still being there shows that
    // the address was rejected first.
    test::insert_registry_row(home.zibery(), "alpha", "localhost:80", test::reaped_pid());
    EXPECT_EQ(send_ok(home.home(), "alpha", "me", "x").status, SendStatus::Queued);
    // No connection was tried, so the row is not judged.
    EXPECT_EQ(test::registry_rows(home.zibery(), "alpha"), 1);
    EXPECT_EQ(test::spool_rows(home.zibery() / "alpha" / "spool.db"), (Rows{{"me", "x"}}));
}

TEST(Send, PsycheTargetUsesItsNestedDirectory) {
    TempHome home;
    // No directory alpha-psyche exists directly under zibery, so the send has to find the nested
    // one from the id alone.
    const fs::path nested = home.zibery() / "alpha" / "nested" / "alpha-psyche";
    fs::create_directories(nested);
    EXPECT_EQ(send_ok(home.home(), "alpha-psyche", "me", "x").status, SendStatus::Queued);
    EXPECT_EQ(test::spool_rows(nested / "spool.db"), (Rows{{"me", "x"}}));
}

TEST(Send, UnusableTargetIdsNeverReachTheFileSystem) {
    TempHome home;
    fs::create_directories(home.zibery());
    // As path parts, "" and "." would name zibery itself and ".." its parent. A backslash is an
    // ordinary character in a POSIX file name, but an id holding one is turned down here too. The
    // outcome is NoPerch, not an error.
    for (const std::string id : {"..", ".", "", "../..", "a/b", "..\\x"}) {
        EXPECT_EQ(send_ok(home.home(), id, "me", "hello"),
                  (SendOutcome{id, SendStatus::NoPerch, false}))
            << id;
    }
    // zibery was made by hand above, so any other name here would have been written by a send that
    // climbed out of it.
    EXPECT_EQ(dir_names(home.root()), std::vector<std::string>{"zibery"});
    EXPECT_TRUE(fs::is_empty(home.zibery()));
}

TEST(Send, AFailedSpoolAppendIsAnErrorNotASuccess) {
    TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    // Opening a directory as a database fails for every user, even root, whom file permissions
    // would not stop.
    fs::create_directories(dir / "spool.db");  // a directory where the database belongs
    auto r = send_result(home.home(), "alpha", "me", "hello");
    ASSERT_TRUE(r.is_err());
    EXPECT_NE(r.error().message.find("alpha"), std::string::npos) << r.error().message;
}

// ---- list -------------------------------------------------------------

TEST(List, SortFilterStateAndPending) {
    TempHome home;
    const fs::path z = home.zibery();
    const std::uint32_t dead = test::reaped_pid();
    test::SleepingChild parent;
    // Writes one perch: its record with state and pid, the ready file if asked for, and a parent
    // pid if given. The pid is text, placed in the record as it stands.
    auto perch = [&](const fs::path& dir, const char* state, const std::string& pid, bool ready,
                     std::optional<std::uint32_t> ppid = std::nullopt) {
        test::write_perch_record(dir, state, pid, ppid);
        if (ready) test::write_file(dir / "ready", "");
    };
    perch(z / "beta", "listener", std::to_string(test::own_pid()), true);
    perch(z / "Zed", "capsule", std::to_string(dead), false);
    // The recorded process is gone, but the parent runs, so alpha must be listed as online.
    perch(z / "alpha", "live", std::to_string(dead), true, parent.pid());
    perch(z / "gamma", "working", std::to_string(test::own_pid()), true);
    // This perch and eps-touch are online with a running pid, as is the working perch gamma, and
    // yet none of the three appears in the lists below: their state keeps them out, even when
    // psyches are asked for.
    perch(z / "delta-spine", "spine", std::to_string(test::own_pid()), true);
    perch(z / "eps-touch", "touch", std::to_string(test::own_pid()), true);
    perch(z / "alpha" / "nested" / "alpha-psyche", "psyche", std::to_string(test::own_pid()), true);
    perch(z / "alpha" / "nested" / "alpha-w1", "listener", std::to_string(dead), false);
    // Two levels of nesting deep. It is online and a listener, but it must not be listed, while
    // alpha-w1 one level up is.
    perch(z / "alpha" / "nested" / "alpha-w1" / "nested" / "deep", "listener",
          std::to_string(test::own_pid()), true);
    fs::create_directories(z / "norecord");               // offline, no record: never listed
    test::write_file(z / "ready-garbage" / "ready", "");  // online, unreadable record
    test::write_file(z / "ready-garbage" / "info.json", "[]");
    test::write_file(z / ".registry", "");  // plain files are skipped

    // The three switches keep only online perches, keep only those in state "live", and add the
    // psyches, in that order. With all of them off, both lists are filled.
    const ListOutcome all = list_result(home.home(), false, false, false);
    auto ids = [](const std::vector<PerchInfo>& v) {
        std::vector<std::string> out;
        for (const auto& p : v) out.push_back(p.id);
        return out;
    };
    EXPECT_EQ(ids(all.online), (std::vector<std::string>{"alpha", "beta", "ready-garbage"}));
    // Names sort by byte value, so the capital Z of "Zed" comes before the small a of "alpha-w1".
    EXPECT_EQ(ids(all.offline), (std::vector<std::string>{"Zed", "alpha-w1"}));
    EXPECT_EQ(all.online[0], (PerchInfo{"alpha", 0, "live", true, true}));
    // A record that cannot be used still gives an entry, since the ready file makes the perch
    // online; its state is then "unknown" and its last field false.
    EXPECT_EQ(all.online[2], (PerchInfo{"ready-garbage", 0, "unknown", true, false}));
    EXPECT_EQ(all.offline[0], (PerchInfo{"Zed", 0, "capsule", false, false}));

    const ListOutcome with_psyches = list_result(home.home(), false, false, true);
    EXPECT_EQ(ids(with_psyches.online),
              (std::vector<std::string>{"alpha", "alpha-psyche", "beta", "ready-garbage"}));

    // This filter goes by the recorded state and not by being online: beta is online but a
    // listener, so it drops out, and so does alpha-psyche although psyches are asked for.
    const ListOutcome live = list_result(home.home(), false, true, true);
    EXPECT_EQ(ids(live.online), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(live.offline.empty());

    const ListOutcome online = list_result(home.home(), true, false, false);
    EXPECT_TRUE(online.offline.empty());
    EXPECT_EQ(ids(online.online), ids(all.online));
}

TEST(List, PendingCountsComeFromTheSpoolOfTheId) {
    TempHome home;
    const fs::path dir = home.zibery() / "beta";
    test::write_perch_record(dir, "listener", std::to_string(test::own_pid()));
    // Neither send finds a listener, so both messages are queued. ASSERT is used because the count
    // below means nothing unless both got there.
    ASSERT_EQ(send_ok(home.home(), "beta", "a", "one").status, SendStatus::Queued);
    ASSERT_EQ(send_ok(home.home(), "beta", "a", "two").status, SendStatus::Queued);
    const ListOutcome outcome = list_result(home.home(), false, false, false);
    // Without a ready file the perch is offline, although its recorded pid is running. The size is
    // asserted before the first entry is read.
    ASSERT_EQ(outcome.offline.size(), 1u);
    EXPECT_EQ(outcome.offline[0].pending, 2u);
}

TEST(List, EmptyOrMissingZiberyGivesTwoEmptyLists) {
    TempHome home;
    // zibery does not exist yet at this point; listing creates it and returns two empty lists, not
    // an error.
    EXPECT_EQ(list_result(home.home(), false, false, false), ListOutcome{});
    EXPECT_TRUE(fs::is_directory(home.zibery()));
}

// ---- stop -------------------------------------------------------------

TEST(Stop, NoIdAndNotAllIsTheFixedErrorAndTouchesNothing) {
    TempHome home;
    auto r = stop_result(home.home(), std::nullopt, false);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().message, "stop requires an ID or --all");
    // The missing zibery shows that the arguments are checked before the home is set up.
    EXPECT_FALSE(fs::exists(home.zibery()));
}

TEST(Stop, UnusableIdsAreRefusedAndTheHomeSurvives) {
    TempHome home;
    test::write_perch_record(home.zibery() / "alpha", "listener", std::to_string(test::own_pid()));
    // "alpha/../.." begins with the name of an existing perch but leads out of zibery, so the id
    // must be judged as a whole and not by its first part.
    for (const std::string id : {"..", ".", "", "../..", "alpha/../..", "a\\b"}) {
        auto r = stop_result(home.home(), id, false);
        ASSERT_TRUE(r.is_err()) << id;
        EXPECT_EQ(r.error().message, "not a usable perch id: " + id);
    }
    EXPECT_TRUE(fs::exists(home.zibery() / "alpha" / "info.json"));
}

TEST(Stop, ListenerIsTerminatedAndSoftCleaned) {
    TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    fs::create_directories(dir);
    // The perch directory has to exist before the child starts, because the child is given the
    // lock file inside it. The record then names this child, so the stop has a real process to
    // end.
    test::SleepingChild child({.lock = dir / names::perch_lock});
    test::write_perch_record(dir, "listener", std::to_string(child.pid()));
    for (const char* f :
         {"ready", ".idle-ready", ".has-messages", "poison", "spool.db", "inbox/1.msg",
          "inbox/2.msg", "inbox/keep.txt", "inbox/.msg", "inbox/UP.MSG", "nested/x/info.json"}) {
        test::write_file(dir / f, "");
    }
    test::write_file(home.zibery() / ".session-cache", "s1\talpha\ns2\tbeta\r\ns3\txalpha\n");

    auto r = stop_result(home.home(), "alpha", false);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value(), (StopOutcome{{"alpha"}, StopMode::Single}));
    EXPECT_TRUE(child.wait_killed(5000));
    // A soft clean removes ready, .idle-ready, .has-messages and poison, and keeps the record, the
    // spool, the lock file, the inbox and everything nested, so stored messages outlive the stop.
    EXPECT_EQ(dir_names(dir),
              (std::vector<std::string>{"inbox", "info.json", "nested", "perch.lock", "spool.db"}));
    // From the inbox only 1.msg and 2.msg are gone. The match is case-sensitive, so UP.MSG stays,
    // and a file named just ".msg" has no extension by the rules of fs::path.
    EXPECT_EQ(dir_names(dir / "inbox"), (std::vector<std::string>{".msg", "UP.MSG", "keep.txt"}));
    // A line goes only if its id is exactly "alpha": "xalpha" ends the same way and stays. The
    // lines that are kept are written with a plain line feed, so the carriage return after beta is
    // gone.
    EXPECT_EQ(test::read_file(home.zibery() / ".session-cache"), "s2\tbeta\ns3\txalpha\n");
}

TEST(Stop, WorkingOrRecordlessPerchesAreDeleted) {
    TempHome home;
    test::write_perch_record(home.zibery() / "worker", "working",
                             std::to_string(test::reaped_pid()));
    test::write_file(home.zibery() / "bare" / "spool.db", "");
    // This is valid JSON but not a usable record, as its zib_id is a number. The perch is treated
    // like one without a record and deleted, not soft-cleaned.
    test::write_file(home.zibery() / "broken" / "info.json", "{\"zib_id\":1}");
    for (const char* id : {"worker", "bare", "broken"}) {
        auto r = stop_result(home.home(), id, false);
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(r.value(), (StopOutcome{{id}, StopMode::Single}));
        EXPECT_FALSE(fs::exists(home.zibery() / id)) << id;
    }
    // An id with no directory names no perch: nothing was stopped.
    auto none = stop_result(home.home(), "never-existed", false);
    ASSERT_TRUE(none.is_err());
    // The id is well formed, so the error differs from the one for unusable ids: it passes the
    // check of the name and fails on the lookup.
    EXPECT_EQ(none.error().message, "no perch named never-existed");
    EXPECT_FALSE(fs::exists(home.zibery() / "never-existed"));
}

TEST(Stop, NestedIdActsOnItsNestedDirectory) {
    TempHome home;
    const fs::path nested = home.zibery() / "alpha" / "nested" / "alpha-psyche";
    test::write_perch_record(nested, "psyche", std::to_string(test::reaped_pid()));
    test::write_file(nested / "ready", "");
    ASSERT_TRUE(stop_result(home.home(), "alpha-psyche", false).is_ok());
    // A psyche is soft-cleaned as a listener is: the ready file goes and the record stays, even
    // though its process ended long before the stop.
    EXPECT_FALSE(fs::exists(nested / "ready"));
    EXPECT_TRUE(fs::exists(nested / "info.json"));
    // The stop must not make a top-level directory for an id that lives in a nested one.
    EXPECT_FALSE(fs::exists(home.zibery() / "alpha-psyche"));
}

TEST(Stop, SymlinkedPerchIsUnlinkedNotFollowed) {
    TempHome home;
    test::TempDir outside;
    test::write_file(outside.path() / "precious", "data");
    fs::create_directories(home.zibery());
    // The target has no record, so "link" falls under the perches that are deleted. Deleting
    // through the link would take the files outside the home with it.
    fs::create_directory_symlink(outside.path(), home.zibery() / "link");
    ASSERT_TRUE(stop_result(home.home(), "link", false).is_ok());
    // symlink_status looks at the link itself. A plain exists() follows it and would also report a
    // link with a missing target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.zibery() / "link")));
    EXPECT_TRUE(fs::exists(outside.path() / "precious"));
}

TEST(Stop, AllStopsEveryDirectoryInListingOrder) {
    TempHome home;
    const fs::path z = home.zibery();
    // Creates z/a along with the nested directory; both must be there before the two children take
    // their lock files.
    fs::create_directories(z / "a" / "nested" / "a-psyche");
    test::SleepingChild a_proc({.lock = z / "a" / names::perch_lock});
    test::SleepingChild n_proc({.lock = z / "a" / "nested" / "a-psyche" / names::perch_lock});
    test::write_perch_record(z / "a", "listener", std::to_string(a_proc.pid()));
    test::write_file(z / "a" / "ready", "");
    test::write_perch_record(z / "a" / "nested" / "a-psyche", "psyche",
                             std::to_string(n_proc.pid()));
    test::write_file(z / "a" / "nested" / "a-psyche" / "ready", "");
    fs::create_directories(z / "empty");
    test::write_perch_record(z / "w", "working", std::to_string(test::reaped_pid()));
    test::write_file(z / ".session-cache", "s\ta\n");
    // Read before the stop, which deletes "empty" and "w" and so would shorten a later walk. The
    // expected ids come from this walk and not from a fixed list, since the file system does not
    // promise an order of entries.
    const auto order = walk_perch_positions(z, WalkOrder::Interleaved);
    ASSERT_TRUE(order);

    // No perch is named "ignored", and on its own that id would be an error; with all set it must
    // have no effect.
    auto r = stop_result(home.home(), "ignored", true);
    ASSERT_TRUE(r.is_ok());
    std::vector<std::string> expected;
    for (const auto& d : *order) expected.push_back(d.lossy_name);
    EXPECT_EQ(r.value(), (StopOutcome{expected, StopMode::All}));
    // The four are a, a-psyche, empty and w. Without this count, a walk that missed a directory
    // would shorten both sides of the comparison above and pass unnoticed.
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_TRUE(a_proc.wait_killed(5000));
    EXPECT_TRUE(n_proc.wait_killed(5000));
    // Stopping all removes the whole cache file, where a single stop takes out only the lines of
    // its own id.
    EXPECT_FALSE(fs::exists(z / ".session-cache"));
    // One pass applies both endings: "empty" without a record and "w" in state working are
    // deleted, while "a" and its psyche keep their directories and lose only their markers.
    EXPECT_FALSE(fs::exists(z / "empty"));
    EXPECT_FALSE(fs::exists(z / "w"));
    EXPECT_TRUE(fs::exists(z / "a" / "info.json"));
    EXPECT_FALSE(fs::exists(z / "a" / "ready"));
    EXPECT_FALSE(fs::exists(z / "a" / "nested" / "a-psyche" / "ready"));
    EXPECT_FALSE(fs::exists(z / "a" / "poison"));
}

TEST(Stop, AllWithAnEmptyZibery) {
    TempHome home;
    auto r = stop_result(home.home(), std::nullopt, true);
    ASSERT_TRUE(r.is_ok());
    // Having nothing to stop is a success under all, unlike a single id that names no perch. The
    // empty list must still be written as [], so a reader of the JSON finds the field in every
    // case.
    EXPECT_EQ(to_json_text(r.value()).value(), R"({"stopped":[],"mode":"all"})");
}

}  // namespace
}  // namespace zib
