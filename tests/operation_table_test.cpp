// The command line, the MCP tools and the bash completion are all built
// from the operation table: a parameter declared once shows in all three,
// and a parameter's reach decides where.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/completion.h"
#include "commands/operation.h"
#include "mcp/tools.h"
#include "support/surface.h"

namespace zib {
namespace {

// The table with one more parameter on send.
std::vector<Operation> table_with(const Param& extra) {
    // This is a copy, so the parameter added here is seen only by code that is handed this table.
    // It goes after send's own parameters, which is why the completion test expects --urgent
    // behind --from.
    std::vector<Operation> ops = operations();
    for (Operation& op : ops) {
        if (op.name == "send") op.params.push_back(extra);
    }
    return ops;
}

// The result refers into the vector passed in, so the caller must keep that table in a variable
// for as long as the operation is used.
const Operation& named(const std::vector<Operation>& ops, std::string_view name) {
    const auto it =
        std::find_if(ops.begin(), ops.end(), [&](const Operation& op) { return op.name == name; });
    EXPECT_NE(it, ops.end()) << name;
    return *it;
}

// Parses `zib send ...` with a parser built from `op`; the arguments given.
Args parse_send(const Operation& op, std::vector<std::string> words) {
    CLI::App app;
    // Exactly one subcommand must be given, so the words need "send" in front of them.
    app.require_subcommand(1);
    std::vector<std::unique_ptr<cli::Command>> commands;
    commands.push_back(cli::add_command(app, op));
    words.insert(words.begin(), {"zib", "send"});
    // The pointers lead into the strings of words, so words must not change from here until the
    // parse is done; that is why the two leading words are inserted first.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    cli::parse_command_line(app, commands, static_cast<int>(argv.size()), argv.data());
    return commands.front()->args();
}

const nlohmann::ordered_json& send_tool(const nlohmann::ordered_json& tools) {
    for (const auto& tool : tools) {
        if (tool["name"] == "send") return tool;
    }
    // The function returns a reference, so the fallback has to outlive the call. Being static, it
    // lets the test go on to its own checks after the failure is recorded.
    static const nlohmann::ordered_json none;
    ADD_FAILURE() << "no send tool";
    return none;
}

TEST(OperationTable, AParameterDeclaredOnceShowsInTheCommandLineTheToolAndTheCompletion) {
    // No reach is given, so this also checks that a parameter goes to all three places by default.
    const Param urgent{.key = "urgent",
                       .name = "--urgent",
                       .type = ParamType::Flag,
                       .help = "Mark the message urgent"};
    const std::vector<Operation> ops = table_with(urgent);

    const Args args = parse_send(named(ops, "send"), {"alpha", "hello", "--urgent"});
    EXPECT_TRUE(args.flag("urgent"));
    EXPECT_EQ(args.text("to"), "alpha");
    EXPECT_EQ(args.text("text"), "hello");

    const auto tools = mcp::tool_definitions(ops, "2025-06-18");
    const auto& schema = send_tool(tools)["inputSchema"];
    ASSERT_TRUE(schema["properties"].contains("urgent")) << schema.dump();
    EXPECT_EQ(schema["properties"]["urgent"]["type"], "boolean");
    EXPECT_EQ(schema["properties"]["urgent"]["description"], "Mark the message urgent");

    const std::string script = cli::completion_script(ops);
    // The whole option list is matched, which fixes its order: --help first, send's own options in
    // table order, then --json. The positional parameters "to" and "text" do not appear in it.
    EXPECT_NE(script.find("send) echo \"--help --from --urgent --json\" ;;"), std::string::npos)
        << script;
}

TEST(OperationTable, AParameterGoesOnlyWhereItsReachSays) {
    struct Case {
        Reach reach;
        bool on_command_line;
        bool in_tool;
    };
    const Case cases[] = {
        {Reach::Everywhere, true, true},
        {Reach::CommandLine, true, false},
        {Reach::Tool, false, true},
    };
    for (const Case& c : cases) {
        // The trace shows the reach as its number, which tells the three cases apart in a failure.
        SCOPED_TRACE(static_cast<int>(c.reach));
        const Param note{
            .key = "note", .name = "--note", .help = "A note", .reach = c.reach, .perch_id = true};
        const std::vector<Operation> ops = table_with(note);
        const std::string script = cli::completion_script(ops);
        // This looks for the quoted pair of command and option, not for the option list that the
        // test above matches.
        EXPECT_EQ(script.find("\"send --note\"") != std::string::npos, c.on_command_line);
        const auto tools = mcp::tool_definitions(ops, "2025-06-18");
        EXPECT_EQ(send_tool(tools)["inputSchema"]["properties"].contains("note"), c.in_tool);
        // Parsing is tried only where the option should exist. For the tool-only reach, the
        // missing pair in the script stands for its absence.
        if (c.on_command_line) {
            EXPECT_EQ(parse_send(named(ops, "send"), {"alpha", "hi", "--note", "x"}).text("note"),
                      "x");
        }
    }
}

// The tools are the operations with a tool title, in the table's order,
// as the snapshot has them, and each has the outcome's schema.
TEST(OperationTable, ToolsAreTheOperationsWithATitleInTableOrder) {
    const auto tools = mcp::tool_definitions("2025-06-18");
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"].get<std::string>());
    std::vector<std::string> titled;
    for (const Operation& op : operations()) {
        if (!op.tool_title.empty()) titled.emplace_back(op.name);
    }
    EXPECT_EQ(names, titled);
    EXPECT_EQ(names, test::snapshot_tool_names()) << test::kUpdateSurface;
    for (const auto& tool : tools) {
        EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
    }
    // A nullable member is described with anyOf, which every client reads.
    const auto ring = std::find_if(tools.begin(), tools.end(),
                                   [](const auto& tool) { return tool["name"] == "ring"; });
    ASSERT_NE(ring, tools.end());
    EXPECT_EQ((*ring)["outputSchema"]["properties"]["reply"].dump(),
              R"({"anyOf":[{"type":"string"},{"type":"null"}]})");
}

// A tool that a call can make wait offers its run in steps too, so that
// the MCP server holds the wait and no thread does: every parameter a tool
// call may give, given, must leave a tool without a wait or with park.
TEST(OperationTable, EveryToolThatMayWaitCanBeParked) {
    for (const Operation& op : operations()) {
        if (op.tool_title.empty() || !op.may_wait) continue;
        SCOPED_TRACE(std::string(op.name));
        Args args;
        for (const Param& p : op.params) {
            if (!p.in_tool()) continue;
            switch (p.type) {
                case ParamType::Flag:
                    args.values[std::string(p.key)] = true;
                    break;
                case ParamType::Seconds:
                    args.values[std::string(p.key)] = 60.0;
                    break;
                case ParamType::Pid:
                    args.values[std::string(p.key)] = std::uint32_t{1};
                    break;
                default:
                    args.values[std::string(p.key)] = std::string("x");
            }
        }
        if (op.may_wait(args)) {
            EXPECT_TRUE(op.park);
        }
    }
}

TEST(OperationTable, EveryOperationIsACommandAndTheCompletionKnowsIt) {
    const std::vector<Operation> ops = operations();
    const std::string script = cli::completion_script(ops);
    for (const Operation& op : ops) {
        SCOPED_TRACE(std::string(op.name));
        ASSERT_TRUE(find_operation(op.name).has_value());
        // The indentation in front and the ")" behind make the match cover the whole name. Without
        // them, the entry for a longer name could satisfy the search: "who" is also the start of
        // "whoami".
        EXPECT_NE(script.find("        " + std::string(op.name) + ") echo \"--help"),
                  std::string::npos);
    }
    EXPECT_FALSE(find_operation("frobnicate").has_value());
}

}  // namespace
}  // namespace zib
