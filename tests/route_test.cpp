// Sending and presence through the route table: what a send says and where
// the message ends up for each answer the routes give, with scripted routes
// in place of the real ones; and the loopback route's own answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "commands/route.h"
#include "commands/send.h"
#include "home/layout.h"
#include "home/message_store.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

// What a scripted route answers.
struct Answers {
    bool reaches = false;
    Delivery delivers = Delivery::Missed;
    bool online = false;
};

// What it answers, and what it was asked.
struct Scripted {
    Answers answers;
    int deliveries = 0;
    std::optional<bool> reached_given = std::nullopt;
    std::string key_given = {};
    std::string target_given = {};
    std::optional<std::string> id_asked = std::nullopt;
};

// The routes' scripts. A route is a row of plain functions, so the scripted
// ones find theirs here; each test sets them afresh.
std::array<Scripted, 2>& scripts() {
    static std::array<Scripted, 2> all;
    return all;
}

void script(Answers first, Answers second) {
    scripts() = {Scripted{first}, Scripted{second}};
}

template <std::size_t N>
bool scripted_online(const PresenceQuery& perch) {
    if (perch.id) scripts()[N].id_asked = std::string(*perch.id);
    return scripts()[N].answers.online;
}

template <std::size_t N>
bool scripted_reaches(const Perch& /*target*/) {
    return scripts()[N].answers.reaches;
}

template <std::size_t N>
Delivery scripted_deliver(const Perch& target, bool reached, const OutgoingMessage& message) {
    Scripted& s = scripts()[N];
    ++s.deliveries;
    s.reached_given = reached;
    s.key_given = std::string(message.key);
    s.target_given = target.id;
    return s.answers.delivers;
}

std::vector<Route> scripted_routes() {
    return {{"first", scripted_online<0>, scripted_reaches<0>, scripted_deliver<0>},
            {"second", scripted_online<1>, scripted_reaches<1>, scripted_deliver<1>}};
}

std::vector<StoredMessage> spooled(const Home& home, std::string_view id) {
    auto rows = spool_messages(resolve_perch(home, id));
    EXPECT_TRUE(rows.is_ok());
    return rows.is_ok() ? rows.value() : std::vector<StoredMessage>{};
}

// For each answer of the two routes: the word the send says, whether the
// sender queued the message itself, and which routes were asked to deliver.
// A word is a promise: `sent` only for a message a route delivered to a
// target it reached, `queued` only for one in a spool, never for a message
// written to a receiver that proves nothing while the target is not up.
TEST(SendOverRoutes, SaysWhatTheRoutesDidAndQueuesWhatNoneDelivered) {
    struct Case {
        const char* what;
        Answers first;
        Answers second;
        SendStatus status;
        bool spooled_by_sender;
        int first_asked;
        int second_asked;
    };
    const Case cases[] = {
        {"stored by a route that reaches the target",
         {.reaches = true, .delivers = Delivery::Stored, .online = false},
         {},
         SendStatus::Sent,
         false,
         1,
         0},
        {"written to a receiver of a target that is up",
         {.reaches = true, .delivers = Delivery::Written, .online = false},
         {},
         SendStatus::Sent,
         false,
         1,
         0},
        {"stored by the receiver of a target that is not up",
         {.reaches = false, .delivers = Delivery::Stored, .online = false},
         {},
         SendStatus::Queued,
         false,
         1,
         0},
        {"written while the target is not up: proves nothing, so on to the spool",
         {.reaches = false, .delivers = Delivery::Written, .online = false},
         {},
         SendStatus::Queued,
         true,
         1,
         1},
        {"missed by both",
         {.reaches = true, .delivers = Delivery::Missed, .online = false},
         {.reaches = true, .delivers = Delivery::Missed, .online = false},
         SendStatus::Queued,
         true,
         1,
         1},
        {"missed by the first, stored by the second",
         {.reaches = true, .delivers = Delivery::Missed, .online = false},
         {.reaches = true, .delivers = Delivery::Stored, .online = false},
         SendStatus::Sent,
         false,
         1,
         1},
        {"reached by the first only, stored by the second",
         {.reaches = true, .delivers = Delivery::Missed, .online = false},
         {.reaches = false, .delivers = Delivery::Stored, .online = false},
         SendStatus::Queued,
         false,
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        fs::create_directories(home.zibery() / "alpha");
        script(c.first, c.second);
        auto sent = send_over_routes(scripted_routes(), home.home(), "alpha", "beta", " hello ");
        ASSERT_TRUE(sent.is_ok()) << sent.error().message;
        const SendOutcome& outcome = sent.value();
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.queued, c.status == SendStatus::Queued);
        ASSERT_TRUE(outcome.message.has_value());
        EXPECT_EQ(scripts()[0].deliveries, c.first_asked);
        EXPECT_EQ(scripts()[1].deliveries, c.second_asked);
        // Each route was told what it said of the target, and was given the
        // key the outcome names: a copy the spool holds is the same message.
        for (std::size_t i = 0; i < 2; ++i) {
            if (scripts()[i].deliveries == 0) continue;
            EXPECT_EQ(scripts()[i].reached_given, scripts()[i].answers.reaches);
            EXPECT_EQ(scripts()[i].key_given, *outcome.message);
            EXPECT_EQ(scripts()[i].target_given, "alpha");
        }
        const auto rows = spooled(home.home(), "alpha");
        if (c.spooled_by_sender) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].key, *outcome.message);
            EXPECT_EQ(rows[0].text, "hello");
            EXPECT_EQ(rows[0].from, "beta");
        } else {
            EXPECT_TRUE(rows.empty());
        }
    }
}

// A target with no directory here is a perch when a route reaches it (a
// perch that lives elsewhere), and nothing is made for it when a route
// delivers; one that no route reaches is no perch, and no route is asked to
// deliver anything. An empty message goes nowhere either way.
TEST(SendOverRoutes, ATargetWithoutADirectoryIsAPerchOnlyWhenARouteReachesIt) {
    struct Case {
        const char* what;
        bool reached;
        const char* body;
        SendStatus status;
    };
    const Case cases[] = {
        {"reached by the second route", true, "hello", SendStatus::Sent},
        {"reached, but the message is empty", true, "  ", SendStatus::EmptyMessage},
        {"reached by no route", false, "hello", SendStatus::NoPerch},
        {"reached by no route, and empty", false, "", SendStatus::NoPerch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        script({}, {.reaches = c.reached, .delivers = Delivery::Stored, .online = false});
        auto sent = send_over_routes(scripted_routes(), home.home(), "elsewhere", "beta", c.body);
        ASSERT_TRUE(sent.is_ok()) << sent.error().message;
        EXPECT_EQ(sent.value().status, c.status);
        EXPECT_EQ(sent.value().message.has_value(), c.status == SendStatus::Sent);
        EXPECT_EQ(scripts()[1].deliveries, c.status == SendStatus::Sent ? 1 : 0);
        EXPECT_FALSE(fs::exists(home.zibery() / "elsewhere"));
    }
}

// Online is any route's word; each is asked with the perch's id.
TEST(Presence, APerchIsOnlineWhenAnyRouteSaysSo) {
    TempHome home;
    const fs::path dir = home.zibery() / "alpha";
    const std::optional<InfoJson> record;
    for (const bool first : {false, true}) {
        for (const bool second : {false, true}) {
            script({.reaches = false, .delivers = Delivery::Missed, .online = first},
                   {.reaches = false, .delivers = Delivery::Missed, .online = second});
            EXPECT_EQ(is_perch_online(scripted_routes(), {"alpha", dir, record}), first || second)
                << first << second;
            EXPECT_EQ(scripts()[0].id_asked, "alpha");
        }
    }
    EXPECT_FALSE(is_perch_online({}, {"alpha", dir, record}));
}

// The loopback route is the first a send asks. It finds a perch up as the
// listing always has (its ready marker and the process its record names,
// or that process's parent), and reaches a target as send always has,
// which does not need the record: a ready perch whose record is missing is
// tried, though not listed as online.
TEST(LoopbackRoute, AnswersFromTheReadyMarkerAndTheRecordedProcess) {
    const std::vector<Route> table = routes();
    ASSERT_FALSE(table.empty());
    const Route& tcp = table.front();
    EXPECT_EQ(tcp.name, "tcp");
    const std::string me = std::to_string(current_pid());
    struct Case {
        const char* what;
        bool ready;
        std::optional<std::string> pid_json;  // none: no record
        std::optional<std::uint32_t> parent;
        bool online;
        bool reaches;
    };
    const Case cases[] = {
        {"up", true, me, std::nullopt, true, true},
        {"its process gone", true, test::kNoSuchPid, std::nullopt, false, false},
        {"its process gone, its parent alive", true, test::kNoSuchPid, current_pid(), true, true},
        {"its pid in text form", true, "\"4242\"", std::nullopt, true, true},
        {"not ready", false, me, std::nullopt, false, false},
        {"ready without a record", true, std::nullopt, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const Perch perch = resolve_perch(home.home(), "alpha");
        fs::create_directories(perch.dir);
        if (c.pid_json) test::write_perch_record(perch.dir, "listener", *c.pid_json, c.parent);
        if (c.ready) test::write_file(ready_marker_path(perch.dir), "");
        const auto record = read_info_json(perch.dir);
        EXPECT_EQ(tcp.online({"alpha", perch.dir, record}), c.online);
        EXPECT_EQ(tcp.reaches(perch), c.reaches);
    }
}

}  // namespace
}  // namespace zib
