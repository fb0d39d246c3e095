// The public surface against its committed snapshot (tests/surface/), and
// what one more row in the operation table changes: the command line, the
// tools a session lists and the completion all take it, and so does the
// snapshot, with nothing else to write but the row and its outcome.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/completion.h"
#include "commands/operation.h"
#include "mcp/revisions.h"
#include "mcp/tools.h"
#include "support/surface.h"
#include "support/test_support.h"

namespace zib {
namespace {

TEST(Surface, TheCodeGivesTheCommittedSnapshot) {
    const char* update = std::getenv("ZIB_UPDATE_SURFACE");
    const bool rewrite = update != nullptr && std::string_view(update) == "1";
    for (const auto& [file, text] : test::surface_of(operations())) {
        SCOPED_TRACE(file);
        if (rewrite) {
            test::write_file(test::surface_dir() / file, text);
            continue;
        }
        EXPECT_EQ(test::snapshot_text(file), text) << test::kUpdateSurface;
    }
}

// An outcome of the test's own, with nothing but its description.
struct EchoOutcome {
    std::string text;
};

template <class V>
void describe(V& v, const EchoOutcome& o) {
    v.text("text", o.text);
}

std::string echo_text(const Voice& voice, const EchoOutcome& outcome) {
    return voice.lines(outcome.text) + "\n";
}

Operation echo_operation() {
    return {.name = "echo",
            .summary = "Print the words given",
            .params = {{.key = "text",
                        .name = "text",
                        .type = ParamType::Words,
                        .help = "The words",
                        .required = true}},
            .run =
                [](const Context& /*context*/, const Args& args, const Handover& handover) {
                    const EchoOutcome outcome{args.text("text").value_or("")};
                    handover(shown(outcome, echo_text));
                    return Result<Unit, Error>(Unit{});
                },
            .tool_title = "Echo the words",
            .tool_description = "Gives back the words it was given.",
            .read_only = true,
            .output_schema = json_schema_of<EchoOutcome>,
            .examples = {"zib echo hello world"}};
}

TEST(Surface, ARowAddedToTheTableIsACommandAToolAndACompletion) {
    std::vector<Operation> table = operations();
    table.push_back(echo_operation());

    // The command line: `zib echo hello world` runs it, and the top-level
    // help lists it.
    CLI::App app;
    app.require_subcommand(1);
    std::vector<std::unique_ptr<cli::Command>> commands;
    for (const Operation& op : table) commands.push_back(cli::add_command(app, op));
    std::vector<std::string> words = {"zib", "echo", "hello", "world", "--json"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    cli::parse_command_line(app, commands, static_cast<int>(argv.size()), argv.data());
    const cli::Command& echo = *commands.back();
    ASSERT_TRUE(echo.given());
    EXPECT_TRUE(echo.json);
    std::optional<std::string> json_text;
    const auto ran = echo.operation.run(Context{}, echo.args(), [&](const Shown& shown) {
        json_text = shown.json_text().value();
        EXPECT_EQ(shown.text(plain_voice()), "hello world\n");
        return true;
    });
    ASSERT_TRUE(ran.is_ok());
    EXPECT_EQ(json_text, R"({"text":"hello world"})");
    EXPECT_NE(app.help().find("echo"), std::string::npos) << app.help();

    // The tools: listed last, with its input and output schemas.
    const auto tools = mcp::tool_definitions(table, mcp::kProtocolVersions[0]);
    ASSERT_FALSE(tools.empty());
    const auto& tool = tools.back();
    EXPECT_EQ(tool["name"], "echo");
    EXPECT_EQ(tool["title"], "Echo the words");
    EXPECT_EQ(tool["inputSchema"]["properties"]["text"]["type"], "string") << tool.dump();
    EXPECT_EQ(tool["inputSchema"]["required"], nlohmann::ordered_json::array({"text"}));
    EXPECT_EQ(tool["outputSchema"], json_schema_of<EchoOutcome>());
    EXPECT_EQ(tool["outputSchema"]["required"], nlohmann::ordered_json::array({"text"}));

    // The completion: among the subcommands, with its options.
    const std::string script = cli::completion_script(table);
    EXPECT_NE(script.find("        echo) echo \"--help --json\" ;;"), std::string::npos) << script;
    std::vector<std::string> names;
    for (const Operation& op : table) names.emplace_back(op.name);
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& name : names) listed += (listed.empty() ? "" : " ") + name;
    EXPECT_NE(script.find("__zib_commands() {\n    echo \"" + listed + "\"\n}"), std::string::npos)
        << script;

    // The snapshot made from this table is the committed one with the row
    // added: one more command, one more tool, another completion.
    auto surface = test::surface_of(table);
    std::vector<std::string> want_commands = test::snapshot_commands();
    want_commands.emplace_back("echo");
    EXPECT_EQ(test::lines_of(surface["commands.txt"]), want_commands);
    auto want_tools = test::snapshot_tools();
    want_tools.push_back(tool);
    EXPECT_EQ(nlohmann::ordered_json::parse(surface["tools.json"]), want_tools);
    EXPECT_NE(surface["completion.txt"], test::snapshot_text("completion.txt"));
    EXPECT_EQ(surface["doctor.txt"], test::snapshot_text("doctor.txt"));
}

}  // namespace
}  // namespace zib
