// The zib command line as a newcomer meets it, on every platform: a message
// read from standard input, each command's own examples in its help (and
// every one of them a command line the parser takes), and a perch in the
// foreground that says what it stores.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "commands/operation.h"
#include "home/limits.h"
#include "support/pipe_child.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::PipeChild;

// Generous, for a slow emulated system.
constexpr std::chrono::seconds kWait{60};

struct ZibRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs zib with the arguments, `input` on its standard input (then its
// end), outside any session and without colour.
ZibRun run_zib(const std::vector<std::string>& args, std::string_view input = {}) {
    PipeChild child = PipeChild::start(test::zib_program(), args,
                                       {{"ZIB", std::nullopt}, {"NO_COLOR", std::string("1")}});
    // A zib that stopped reading (the input is too long) refuses the rest.
    if (!input.empty()) (void)child.write(input, kWait);
    child.close_stdin();
    ZibRun run;
    run.out = child.read_rest(kWait).value_or("<the output did not end>");
    run.status = child.wait_exit(kWait).value_or(-1);
    run.err = child.err_text();
    return run;
}

// The messages a perch's spool holds, in order: sender, text, reply mark.
std::vector<std::vector<std::string>> spool_of(const test::TempHome& home, const std::string& id) {
    const fs::path db = home.zibery() / id / "spool.db";
    if (!fs::exists(db)) return {};
    return test::sql_rows(db,
                          "SELECT from_id, body, COALESCE(reply_to, '') FROM messages ORDER BY id");
}

std::string message_id_of(const ZibRun& sent) {
    const auto outcome = nlohmann::json::parse(sent.out, nullptr, false);
    if (!outcome.is_object() || !outcome.contains("message")) {
        ADD_FAILURE() << "no message id in: " << sent.out << sent.err;
        return "";
    }
    return outcome["message"].get<std::string>();
}

// "-" as the only word stands for standard input, for send, ring and reply;
// after "--", or beside other words, it is text. Past the most a message
// may hold (trimmed), nothing is sent.
TEST(CommandLine, ADashAloneReadsTheMessageFromStandardInput) {
    const std::string too_long =
        "zib: the message on standard input is longer than 1048576 bytes (1 MiB, the most one "
        "message holds); nothing sent\n";
    std::string large;
    for (int i = 0; large.size() < 300'000; ++i) large += "line " + std::to_string(i) + "\n";
    const std::string most(kMaxMessageBytes, 'a');
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::optional<std::string> stored;  // the text alpha's spool holds then
        std::string err;
    };
    const Case cases[] = {
        {"lines", {"send", "alpha", "-", "--from", "beta"}, "one\ntwo\n", 0, "one\ntwo", ""},
        {"300 KB",
         {"send", "alpha", "-", "--from", "beta"},
         large,
         0,
         large.substr(0, large.size() - 1),
         ""},
        {"the most, with its line end",
         {"send", "alpha", "-", "--from", "beta"},
         "\n" + most + "\n",
         0,
         most,
         ""},
        {"a byte more",
         {"send", "alpha", "-", "--from", "beta"},
         most + "a",
         1,
         std::nullopt,
         too_long},
        {"far more",
         {"send", "alpha", "-", "--from", "beta"},
         most + most + most,
         1,
         std::nullopt,
         too_long},
        {"not text",
         {"send", "alpha", "-", "--from", "beta"},
         "h\xffi",
         1,
         std::nullopt,
         "zib: the message on standard input is not valid UTF-8 text; nothing sent\n"},
        {"nothing",
         {"send", "alpha", "-", "--from", "beta"},
         "",
         1,
         std::nullopt,
         "zib: empty message; nothing sent to alpha\n"},
        {"after --", {"send", "alpha", "--from", "beta", "--", "-"}, "unread", 0, "-", ""},
        {"beside words",
         {"send", "alpha", "-", "and", "more", "--from", "beta"},
         "unread",
         0,
         "- and more",
         ""},
        // alpha is down: the ring queues the text and exits 3 (no reply can
        // come now).
        {"a ring",
         {"ring", "alpha", "-", "--from", "beta", "--timeout", "1"},
         "ready?\n",
         3,
         "ready?",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        fs::create_directories(home.zibery() / "alpha");
        fs::create_directories(home.zibery() / "beta");
        const ZibRun run = run_zib(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        const auto rows = spool_of(home, "alpha");
        if (!c.stored) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "beta");
        EXPECT_EQ(rows[0][1].size(), c.stored->size());
        EXPECT_TRUE(rows[0][1] == *c.stored) << rows[0][1].substr(0, 80);
    }

    // A reply's text, marked as the answer.
    test::TempHome home;
    fs::create_directories(home.zibery() / "alpha");
    fs::create_directories(home.zibery() / "beta");
    const std::string question =
        message_id_of(run_zib({"send", "alpha", "ready?", "--from", "beta", "--json"}));
    const ZibRun reply = run_zib({"reply", question.substr(0, 8), "-", "--from", "alpha"}, "yes\n");
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(spool_of(home, "beta"),
              (std::vector<std::vector<std::string>>{{"alpha", "yes", question}}));
}

// The words of one shell command line, as a POSIX shell splits them: blanks
// separate words, quotes group them; the command after the last "|".
std::vector<std::string> shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (const char c : line) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '|' && !in_word) {
            words.clear();
        } else {
            word += c;
            in_word = true;
        }
    }
    EXPECT_EQ(quote, 0) << "an open quote in: " << line;
    if (in_word) words.push_back(word);
    return words;
}

// Every example of every command is a command line of that command that
// the parser takes as it is written: its options, values and arguments.
TEST(CommandLine, EveryExampleIsACommandLineOfItsCommand) {
    for (const Operation& op : operations()) {
        EXPECT_FALSE(op.examples.empty()) << op.name << " has no examples";
        for (const std::string_view example : op.examples) {
            SCOPED_TRACE(std::string(example));
            std::vector<std::string> words = shell_words(example);
            ASSERT_GE(words.size(), 2u);
            EXPECT_EQ(words[0], "zib");
            EXPECT_EQ(words[1], op.name);
            CLI::App app;
            app.require_subcommand(1);
            std::vector<std::unique_ptr<cli::Command>> commands;
            for (Operation& each : operations()) commands.push_back(cli::add_command(app, each));
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            try {
                cli::parse_command_line(app, commands, static_cast<int>(argv.size()), argv.data());
            } catch (const CLI::ParseError& e) {
                ADD_FAILURE() << "not taken: " << e.what();
                continue;
            }
            for (const auto& command : commands) {
                EXPECT_EQ(command->given(), command->operation.name == op.name)
                    << command->operation.name;
            }
        }
    }
}

// `zib <command> --help` ends with that command's examples, `zib --help`
// with the general ones.
TEST(CommandLine, EachCommandsHelpEndsWithItsOwnExamples) {
    test::TempHome home;
    const ZibRun general = run_zib({"--help"});
    EXPECT_EQ(general.status, 0) << general.err;
    const std::size_t general_at = general.out.find("\nExamples:\n");
    ASSERT_NE(general_at, std::string::npos) << general.out;
    const std::string general_examples = general.out.substr(general_at);
    for (const Operation& op : operations()) {
        SCOPED_TRACE(std::string(op.name));
        const ZibRun help = run_zib({std::string(op.name), "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        std::string want = "\nExamples:\n";
        for (const std::string_view example : op.examples)
            want.append("  ").append(example) += "\n";
        const std::size_t at = help.out.find("\nExamples:\n");
        ASSERT_NE(at, std::string::npos) << help.out;
        EXPECT_EQ(help.out.substr(at), want);
        EXPECT_EQ(help.out.find(general_examples), std::string::npos);
    }
}

// A perch in the foreground prints a line for each message it stores: the
// sender (escaped, as every name from outside) and the message's short id,
// and what a reply answers; --quiet and --json print nothing more than the
// line that says it is up.
TEST(CommandLine, APerchInTheForegroundSaysWhatItStores) {
    test::TempHome home;
    fs::create_directories(home.zibery() / "beta");
    PipeChild perch = PipeChild::start(test::zib_program(), {"perch", "alpha"},
                                       {{"ZIB", std::nullopt}, {"NO_COLOR", std::string("1")}});
    const auto up = perch.read_line(kWait);
    ASSERT_TRUE(up) << perch.err_text();
    EXPECT_EQ(up->rfind("alpha up: pid ", 0), 0u) << *up;

    const std::string hostile =
        message_id_of(run_zib({"send", "alpha", "hi", "--from", "be\x1b[2Jta", "--json"}));
    EXPECT_EQ(perch.read_line(kWait), "stored from be\\x1b[2Jta [" + hostile.substr(0, 12) + "]");
    const std::string anonymous = message_id_of(run_zib({"send", "alpha", "hi", "--json"}));
    EXPECT_EQ(perch.read_line(kWait), "stored from (no sender) [" + anonymous.substr(0, 12) + "]");
    const std::string question =
        message_id_of(run_zib({"send", "beta", "ready?", "--from", "alpha", "--json"}));
    const std::string answer =
        message_id_of(run_zib({"reply", question, "yes", "--from", "beta", "--json"}));
    EXPECT_EQ(perch.read_line(kWait),
              "stored from beta [" + answer.substr(0, 12) + "] re " + question.substr(0, 12));

    // It ends (by the poison marker or the signal that come together,
    // whichever it takes first), having printed nothing more.
    EXPECT_EQ(run_zib({"stop", "alpha"}).status, 0);
    EXPECT_EQ(perch.read_rest(kWait), "");
    EXPECT_TRUE(perch.wait_exit(kWait));

    for (const std::string flag : {"--quiet", "--json"}) {
        SCOPED_TRACE(flag);
        PipeChild quiet = PipeChild::start(test::zib_program(), {"perch", "alpha", flag},
                                           {{"ZIB", std::nullopt}, {"NO_COLOR", std::string("1")}});
        ASSERT_TRUE(quiet.read_line(kWait)) << quiet.err_text();
        EXPECT_EQ(run_zib({"send", "alpha", "hi", "--from", "beta"}).status, 0);
        EXPECT_EQ(run_zib({"stop", "alpha"}).status, 0);
        EXPECT_EQ(quiet.read_rest(kWait), "");
        EXPECT_TRUE(quiet.wait_exit(kWait));
        EXPECT_EQ(quiet.err_text(), "");
    }
}

// Its lines never hold the perch up: with an output nobody reads (a pipe
// that fills with the first lines), every message is still stored and
// acknowledged at once, "sent".
TEST(CommandLine, APerchWhoseOutputIsNotReadStillTakesItsMessages) {
    test::TempHome home;
    PipeChild perch = PipeChild::start(test::zib_program(), {"perch", "alpha"},
                                       {{"ZIB", std::nullopt}, {"NO_COLOR", std::string("1")}});
    ASSERT_TRUE(perch.read_line(kWait)) << perch.err_text();
    // Each line as long as its sender (within the longest sender id a send
    // takes): a hundred fill any pipe.
    const std::string sender(1000, 's');
    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) {
        const ZibRun sent = run_zib({"send", "alpha", "hi", "--from", sender, "--json"});
        const auto outcome = nlohmann::json::parse(sent.out, nullptr, false);
        ASSERT_TRUE(outcome.is_object()) << sent.out << sent.err;
        EXPECT_EQ(outcome["status"], "sent") << "message " << i;
    }
    EXPECT_EQ(spool_of(home, "alpha").size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(run_zib({"stop", "alpha"}).status, 0);
    EXPECT_TRUE(perch.wait_exit(kWait));
}

}  // namespace
}  // namespace zib
