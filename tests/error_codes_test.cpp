// The kind of each failure a command reports, as a caller that branches on
// it sees it: a name that names nothing, a value that cannot be one, an
// abbreviation that names two messages, a call that lacks what it needs.
// The words beside the kind are pinned where the commands are tested; here
// each case checks that the kind fits the words.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "commands/operation.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Two messages for alpha whose ids share their first ten digits, and one
// from nobody.
constexpr const char* kFirst = "0123456789aaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kSecond = "0123456789bbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kAnonymous = "cccccccccccccccccccccccccccccccc";
constexpr const char* kShared = "0123456789";

struct Case {
    std::string operation;
    Args args;
    std::string self;
    ErrorCode code;
    // The start of the message.
    std::string says;
};

Result<Unit, Error> run(const Context& context, const Case& c) {
    const auto op = find_operation(c.operation);
    EXPECT_TRUE(op.has_value() && op->run) << c.operation;
    if (!op || !op->run) return Unit{};
    return op->run(context, c.args, [](const Shown&) { return true; });
}

TEST(ErrorCodes, EachFailureOfTheCommandsSaysWhatKindItIs) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    const Perch alpha = resolve_perch(home.home(), "alpha");
    ASSERT_TRUE(spool_enqueue(alpha, "beta", "one", kFirst).is_ok());
    ASSERT_TRUE(spool_enqueue(alpha, "beta", "two", kSecond).is_ok());
    ASSERT_TRUE(spool_enqueue(alpha, "", "three", kAnonymous).is_ok());
    const std::string none(32, 'd');
    const auto text = [](std::string value) { return Args::Value(std::move(value)); };

    const std::vector<Case> cases = {
        // Nothing by that name.
        {"inbox", {{{"id", text("nosuch")}}}, "", ErrorCode::NotFound, "no perch named nosuch"},
        {"stop", {{{"id", text("nosuch")}}}, "", ErrorCode::NotFound, "no perch named nosuch"},
        {"whoami", {}, "", ErrorCode::NotFound, "ZIB is not set"},
        {"doing", {{{"status", text("busy")}}}, "nosuch", ErrorCode::NotFound, "no perch named"},
        {"reply",
         {{{"message", text(none)}, {"text", text("x")}}},
         "alpha",
         ErrorCode::NotFound,
         "no message " + none},
        {"reply",
         {{{"message", text(kAnonymous)}, {"text", text("x")}}},
         "alpha",
         ErrorCode::NotFound,
         "message " + std::string(kAnonymous) + " names no sender"},
        // A value that cannot be one.
        {"inbox", {{{"id", text("../x")}}}, "", ErrorCode::Invalid, "not a usable perch id"},
        {"stop", {}, "", ErrorCode::Invalid, "stop requires an ID or --all"},
        {"receipt",
         {{{"messages", text("not-an-id")}}},
         "",
         ErrorCode::Invalid,
         "not a message id"},
        {"log", {{{"thread", text("zz")}}}, "", ErrorCode::Invalid, "not a message id"},
        {"send",
         {{{"to", text("alpha")}, {"text", text("x")}, {"from", text(std::string(2000, 'b'))}}},
         "",
         ErrorCode::Invalid,
         "the sender id is 2000 bytes long"},
        // An abbreviation that names two messages.
        {"receipt",
         {{{"messages", text(kShared)}}},
         "",
         ErrorCode::Ambiguous,
         "message id 0123456789 is ambiguous"},
        {"reply",
         {{{"message", text(kShared)}, {"text", text("x")}}},
         "alpha",
         ErrorCode::Ambiguous,
         "message id 0123456789 is ambiguous"},
        {"inbox",
         {{{"id", text("alpha")}, {"thread", text(kShared)}}},
         "",
         ErrorCode::Ambiguous,
         "message id 0123456789 is ambiguous"},
        {"log",
         {{{"id", text("alpha")}, {"thread", text(kShared)}}},
         "",
         ErrorCode::Ambiguous,
         "message id 0123456789 is ambiguous"},
        // A call without what it needs: the command line's usage error.
        {"reply",
         {{{"message", text(kFirst)}, {"text", text("x")}}},
         "",
         ErrorCode::Usage,
         "give --from or set ZIB"},
        {"ring",
         {{{"to", text("alpha")}, {"text", text("x")}}},
         "",
         ErrorCode::Usage,
         "give --from or set ZIB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.says);
        Context context = home.context();
        context.self = c.self;
        const auto ran = run(context, c);
        ASSERT_TRUE(ran.is_err());
        EXPECT_EQ(ran.error().code, c.code) << ran.error().message;
        EXPECT_EQ(ran.error().message.rfind(c.says, 0), 0u) << ran.error().message;
    }
}

// A directory of the home that cannot be used is the home failure: a value
// of its own kind, from the home's getters and from every operation of the
// table (the command line and the server's tools alike), never an exception
// that passes the table.
TEST(ErrorCodes, AHomeDirectoryInTheWayIsTheHomeFailure) {
    test::TempHome home;
    fs::remove_all(home.zibery());
    test::write_file(home.zibery(), "not a directory");
    const std::string says = "the zibery " + path_display(home.zibery()) + " is not a directory";
    const auto dir = usable_home_subdir(home.home(), HomeSubdir::Zibery);
    ASSERT_TRUE(dir.is_err());
    EXPECT_EQ(dir.error().code, ErrorCode::Home);
    EXPECT_EQ(dir.error().message.rfind(says, 0), 0u) << dir.error().message;

    const std::vector<Case> cases = {
        {"list", {}, "", ErrorCode::Home, says},
        {"inbox", {{{"id", Args::Value(std::string("alpha"))}}}, "", ErrorCode::Home, says},
        {"stop", {{{"all", true}}}, "", ErrorCode::Home, says},
        {"who", {}, "", ErrorCode::Home, says},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        Result<Unit, Error> ran = Unit{};
        EXPECT_NO_THROW(ran = run(home.context(), c));
        ASSERT_TRUE(ran.is_err());
        EXPECT_EQ(ran.error().code, c.code) << ran.error().message;
        EXPECT_EQ(ran.error().message, dir.error().message);
    }
}

// Waiting for mail goes through the same guard: the wait, and every look
// it takes, end with the home failure as a value.
TEST(ErrorCodes, AWaitForMailEndsWithTheHomeFailure) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    const auto op = find_operation("inbox");
    ASSERT_TRUE(op && op->park);
    Context context = home.context();
    const Args args{{{"id", Args::Value(std::string("alpha"))}, {"wait_seconds", 30.0}}};
    auto parked = op->park(context, args, [](const Shown&) { return true; });
    ASSERT_TRUE(parked.is_ok()) << parked.error().message;
    ASSERT_TRUE(parked.value().has_value());
    fs::remove_all(home.zibery());
    test::write_file(home.zibery(), "not a directory");
    Result<bool, Error> looked = false;
    EXPECT_NO_THROW(looked = parked.value()->look(false));
    ASSERT_TRUE(looked.is_err());
    EXPECT_EQ(looked.error().code, ErrorCode::Home) << looked.error().message;
}

}  // namespace
}  // namespace zib
