// zib mcp driven over real pipes with hostile input: every line it writes
// must be one JSON-RPC 2.0 message, every bad request gets the right error
// code and id, nothing answers a notification, and after each case the
// server still answers ping. It also ends cleanly at the end of its input,
// even in the middle of a request, and refuses to start without a usable
// perch id.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_strict.h"
#include "base/process.h"
#include "commands/inbox.h"
#include "commands/send.h"
#include "home/perch_path.h"
#include "home/spool.h"
#include "support/forged_text.h"
#include "support/pipe_child.h"
#include "support/surface.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::PipeChild;

// Generous, for a slow emulated system; a healthy server answers at once.
constexpr std::chrono::seconds kWait{30};
constexpr std::size_t kLineCap = 4194304;
const std::string kId = "mcp-pipe";

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":")";
const std::string kInitializeEnd =
    R"(","capabilities":{},"clientInfo":{"name":"pipe-test","version":"1"}}})";

std::string initialize_line(const std::string& version) {
    return kInitialize + version + kInitializeEnd;
}

// The value at the JSON pointer ("/result/tools"); null when there is none.
JsonValue at(const JsonValue& v, const std::string& pointer) {
    const JsonValue::json_pointer p(pointer);
    return v.contains(p) ? v.at(p) : JsonValue();
}

// The line parsed as one JSON-RPC 2.0 message from the server (strictly:
// valid UTF-8, no member twice); a failure names what is wrong, and gives
// an empty object.
JsonValue checked_message(const std::string& line) {
    auto parsed = parse_json(line);
    if (!parsed) {
        ADD_FAILURE() << "not JSON: " << line.substr(0, 200);
        return JsonValue::object();
    }
    JsonValue m = std::move(parsed).value();
    EXPECT_FALSE(!line.empty() && line.back() == '\r') << "a line ends in CR: " << line;
    if (!m.is_object()) {
        ADD_FAILURE() << "not an object: " << line;
        return JsonValue::object();
    }
    EXPECT_EQ(at(m, "/jsonrpc"), "2.0") << "not JSON-RPC 2.0: " << line;
    if (m.contains("method")) {
        EXPECT_TRUE(m["method"].is_string()) << line;
        return m;
    }
    EXPECT_TRUE(m.contains("id")) << "a response without id: " << line;
    EXPECT_NE(m.contains("result"), m.contains("error")) << "not one of result/error: " << line;
    if (m.contains("error")) {
        const JsonValue& e = m["error"];
        EXPECT_TRUE(e.is_object() && e.contains("code") && e["code"].is_number_integer() &&
                    e.contains("message") && e["message"].is_string())
            << "a malformed error: " << line;
    }
    return m;
}

// Every line of the text (which must end in a line end) is a message.
void expect_complete_messages(const std::string& rest) {
    EXPECT_TRUE(rest.empty() || rest.back() == '\n') << "a partial line at the end: " << rest;
    for (const std::string& line : test::lines_of(rest)) checked_message(line);
}

// The actual object holds every member of the expected one, objects
// compared member by member, everything else exactly.
bool holds(const JsonValue& actual, const JsonValue& expected) {
    if (!expected.is_object()) return actual == expected;
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : expected.items()) {
        if (!actual.contains(key) || !holds(actual[key], value)) return false;
    }
    return true;
}

// A running `zib mcp --id <id>` in a temporary home.
class McpServer : public testing::Test {
  protected:
    void SetUp() override {
        server_.emplace(
            PipeChild::start(test::zib_program(), {"mcp", "--id", kId}, {{"ZIB", std::nullopt}}));
    }

    // At the end of its input the server exits 0, having written nothing
    // but complete messages, and its perch is down.
    void TearDown() override {
        if (!server_) return;
        server_->close_stdin();
        const std::optional<std::string> rest = server_->read_rest(kWait);
        ASSERT_TRUE(rest) << "standard output did not end";
        expect_complete_messages(*rest);
        EXPECT_EQ(server_->wait_exit(kWait), std::optional<int>(0)) << server_->err_text();
        EXPECT_FALSE(fs::exists(perch_ready_path(home_.home(), kId)));
    }

    void send(const std::string& line) {
        EXPECT_TRUE(server_->write(line + "\n")) << "the server stopped reading";
    }

    // A new server in the same home, the old one ended as at the end.
    void restart() {
        TearDown();
        SetUp();
    }

    // The next line of output as a checked message; an empty object when
    // none came.
    JsonValue next_message() {
        const std::optional<std::string> line = server_->read_line(kWait);
        if (!line) {
            ADD_FAILURE() << "no answer; standard error: " << server_->err_text();
            return JsonValue::object();
        }
        return checked_message(*line);
    }

    JsonValue call(const std::string& line) {
        send(line);
        return next_message();
    }

    // A ping whose answer must be the very next line.
    void expect_ping_answered() {
        const std::string id = "ping-" + std::to_string(++pings_);
        const JsonValue answer = call(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})");
        EXPECT_EQ(answer,
                  JsonValue::parse(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{}})"));
    }

    void expect_error(const JsonValue& answer, int code, const JsonValue& id) {
        EXPECT_EQ(answer.value("id", JsonValue("absent")), id) << answer.dump();
        EXPECT_EQ(at(answer, "/error/code"), code) << answer.dump();
    }

    JsonValue initialize(const std::string& version) {
        const JsonValue answer = call(initialize_line(version));
        send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        return answer;
    }

    JsonValue tool_call(const std::string& id, const std::string& name,
                        const std::string& arguments) {
        return call(R"({"jsonrpc":"2.0","id":")" + id +
                    R"(","method":"tools/call","params":{"name":")" + name + R"(","arguments":)" +
                    arguments + "}}");
    }

    test::TempHome home_;
    std::optional<PipeChild> server_;
    int pings_ = 0;
};

// The server, once initialized with the newest protocol.
class McpSession : public McpServer {
  protected:
    void SetUp() override {
        McpServer::SetUp();
        const JsonValue answer = initialize("2025-06-18");
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
    }
};

enum class Answer { Error, Result, None, Any };

struct HostileCase {
    const char* what;
    std::string line;  // written with a "\n" after it
    Answer answer;
    int code = 0;            // for Error
    JsonValue id = nullptr;  // for Error and Result
};

std::string tool_line(int id, const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments +
           "}}";
}

// A request of the stateless revision: its revision and the client's
// capabilities in its "_meta", beside the members of `params` (an object).
std::string stateless_line(const JsonValue& id, const std::string& method,
                           const std::string& params, const std::string& revision = "2026-07-28") {
    JsonValue p = JsonValue::parse(params);
    p["_meta"] = {
        {"io.modelcontextprotocol/protocolVersion", revision},
        {"io.modelcontextprotocol/clientCapabilities", JsonValue::object()},
        {"io.modelcontextprotocol/clientInfo", {{"name", "pipe-test"}, {"version", "1"}}}};
    return JsonValue({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", p}}).dump();
}

std::vector<HostileCase> hostile_cases() {
    const std::string ping_start = R"({"jsonrpc":"2.0","method":"ping",)";
    std::vector<HostileCase> cases = {
        // Not JSON: the id cannot be trusted.
        {"cut short", R"({"jsonrpc":"2.0","id":1,)", Answer::Error, -32700},
        {"a lone brace", "}", Answer::Error, -32700},
        {"text after the value", ping_start + R"("id":1}x)", Answer::Error, -32700},
        {"two values", ping_start + R"("id":1} {"a":1})", Answer::Error, -32700},
        {"a byte that is never UTF-8", ping_start + "\"id\":2,\"params\":{\"x\":\"\xff\"}}",
         Answer::Error, -32700},
        {"an overlong encoding", ping_start + "\"id\":2,\"params\":{\"x\":\"\xc0\xaf\"}}",
         Answer::Error, -32700},
        {"an encoded surrogate", ping_start + "\"id\":2,\"params\":{\"x\":\"\xed\xa0\x80\"}}",
         Answer::Error, -32700},
        {"a cut multi-byte character", ping_start + "\"id\":2,\"params\":{\"x\":\"\xe2\x82\"}}",
         Answer::Error, -32700},
        {"invalid UTF-8 in a member name", ping_start + "\"id\":2,\"\xfe\":1}", Answer::Error,
         -32700},
        {"an escaped lone surrogate", ping_start + R"("id":2,"params":{"x":"\ud800"}})",
         Answer::Error, -32700},
        {"a raw NUL in a string",
         ping_start + "\"id\":2,\"params\":{\"x\":\"a" + std::string(1, '\0') + "b\"}}",
         Answer::Error, -32700},
        {"a raw SUB byte in a string", ping_start + "\"id\":2,\"params\":{\"x\":\"\x1a\"}}",
         Answer::Error, -32700},
        {"method twice", ping_start + R"("id":3,"method":"ping"})", Answer::Error, -32700},
        {"id twice", ping_start + R"("id":3,"id":4})", Answer::Error, -32700},
        {"a member twice deep inside",
         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":{"a":{"b":1,"b":2}}}})",
         Answer::Error, -32700},
        // Valid JSON that is no request.
        {"a batch", R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])", Answer::Error, -32600},
        {"an empty batch", "[]", Answer::Error, -32600},
        {"a number", "42", Answer::Error, -32600},
        {"a string", R"("x")", Answer::Error, -32600},
        {"null", "null", Answer::Error, -32600},
        {"true", "true", Answer::Error, -32600},
        {"jsonrpc missing", R"({"id":6,"method":"ping"})", Answer::Error, -32600, 6},
        {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":6,"method":"ping"})", Answer::Error, -32600, 6},
        {"jsonrpc a number", R"({"jsonrpc":2.0,"id":6,"method":"ping"})", Answer::Error, -32600, 6},
        {"method a number", R"({"jsonrpc":"2.0","id":"m","method":5})", Answer::Error, -32600, "m"},
        {"method null", R"({"jsonrpc":"2.0","id":"m","method":null})", Answer::Error, -32600, "m"},
        {"id an object", ping_start + R"("id":{"a":1}})", Answer::Error, -32600},
        {"id a float", ping_start + R"("id":1.5})", Answer::Error, -32600},
        {"id a float of integral value", ping_start + R"("id":1.0})", Answer::Error, -32600},
        {"id true", ping_start + R"("id":true})", Answer::Error, -32600},
        {"id an array", ping_start + R"("id":[1]})", Answer::Error, -32600},
        {"id null", ping_start + R"("id":null})", Answer::Error, -32600},
        {"a second initialize", initialize_line("2025-06-18"), Answer::Error, -32600, "init"},
        {"an unknown method", R"({"jsonrpc":"2.0","id":"u","method":"frobnicate"})", Answer::Error,
         -32601, "u"},
        {"a method in other case", R"({"jsonrpc":"2.0","id":"u","method":"PING"})", Answer::Error,
         -32601, "u"},
        // Invalid params.
        {"tools/call params an array",
         R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[]})", Answer::Error, -32602, 7},
        {"tools/list params a number",
         R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":7})", Answer::Error, -32602, 7},
        {"tools/call without a name",
         R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{}}})",
         Answer::Error, -32602, 7},
        {"an unknown tool", tool_line(8, "frobnicate", "{}"), Answer::Error, -32602, 8},
        {"arguments an array", tool_line(8, "whoami", "[]"), Answer::Error, -32602, 8},
        {"send: to a number", tool_line(8, "send", R"({"to":5,"text":"hi"})"), Answer::Error,
         -32602, 8},
        {"send: text null", tool_line(8, "send", R"({"to":"ghost","text":null})"), Answer::Error,
         -32602, 8},
        {"send: an extra member", tool_line(8, "send", R"({"to":"ghost","text":"hi","cc":"x"})"),
         Answer::Error, -32602, 8},
        {"send: text missing", tool_line(8, "send", R"({"to":"ghost"})"), Answer::Error, -32602, 8},
        {"whoami: an extra member", tool_line(8, "whoami", R"({"x":1})"), Answer::Error, -32602, 8},
        {"list: online_only a number", tool_line(8, "list", R"({"online_only":1})"), Answer::Error,
         -32602, 8},
        {"inbox: peek a string", tool_line(8, "inbox", R"({"peek":"yes"})"), Answer::Error, -32602,
         8},
        {"inbox: wait_seconds above 600", tool_line(8, "inbox", R"({"wait_seconds":601})"),
         Answer::Error, -32602, 8},
        {"inbox: wait_seconds below 0", tool_line(8, "inbox", R"({"wait_seconds":-1})"),
         Answer::Error, -32602, 8},
        {"inbox: wait_seconds a string", tool_line(8, "inbox", R"({"wait_seconds":"5"})"),
         Answer::Error, -32602, 8},
        {"ring: timeout_seconds 0",
         tool_line(8, "ring", R"({"to":"ghost","text":"hi","timeout_seconds":0})"), Answer::Error,
         -32602, 8},
        {"ring: timeout_seconds above 600",
         tool_line(8, "ring", R"({"to":"ghost","text":"hi","timeout_seconds":600.5})"),
         Answer::Error, -32602, 8},
        // A number beyond a double's range is a value out of range, not
        // unreadable text.
        {"inbox: wait_seconds 1e309", tool_line(9, "inbox", R"({"wait_seconds":1e309})"),
         Answer::Error, -32602, 9},
        {"ping with -1e400 in its params", ping_start + R"("id":9,"params":{"x":[1,-1e400]}})",
         Answer::Error, -32602, 9},
        {"1e309 in a notification",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1e309}})",
         Answer::None},
        {"1e309 as the id", ping_start + R"("id":1e309})", Answer::Error, -32700},
        // Requests of the stateless revision beside the session: each is
        // checked on its own.
        {"_meta a string",
         R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"_meta":"x"}})", Answer::Error,
         -32602, 10},
        {"an unknown revision in _meta", stateless_line(10, "tools/list", "{}", "2099-01-01"),
         Answer::Error, -32022, 10},
        // A revision with a handshake belongs to the session begun already.
        {"a revision with a handshake in _meta",
         stateless_line(10, "tools/list", "{}", "2025-06-18"), Answer::Result, 0, 10},
        {"a revision that is no string",
         R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}}})",
         Answer::Error, -32602, 10},
        {"no client capabilities in _meta",
         R"({"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         Answer::Error, -32602, 10},
        {"initialize, stateless",
         stateless_line(10, "initialize", R"({"protocolVersion":"2026-07-28"})"), Answer::Error,
         -32601, 10},
        {"resources/subscribe, stateless",
         stateless_line(10, "resources/subscribe", R"({"uri":"zib://inbox"})"), Answer::Error,
         -32601, 10},
        {"an unknown resource, stateless",
         stateless_line(10, "resources/read", R"({"uri":"zib://outbox"})"), Answer::Error, -32602,
         10},
        {"an unknown resource",
         R"({"jsonrpc":"2.0","id":10,"method":"resources/read","params":{"uri":"zib://outbox"}})",
         Answer::Error, -32002, 10},
        {"subscriptions/listen in a session",
         R"({"jsonrpc":"2.0","id":10,"method":"subscriptions/listen","params":{"notifications":{}}})",
         Answer::Error, -32601, 10},
        {"subscriptions/listen without a filter", stateless_line(10, "subscriptions/listen", "{}"),
         Answer::Error, -32602, 10},
        {"server/discover after initialize",
         R"({"jsonrpc":"2.0","id":11,"method":"server/discover"})", Answer::Result, 0, 11},
        {"a stateless ping", stateless_line(11, "ping", "{}"), Answer::Result, 0, 11},
        // Never answered: notifications, known or not, and responses.
        {"an unknown notification", R"({"jsonrpc":"2.0","method":"notifications/frobnicate"})",
         Answer::None},
        {"a request method sent as notification", R"({"jsonrpc":"2.0","method":"tools/list"})",
         Answer::None},
        {"a notification with bad params",
         R"({"jsonrpc":"2.0","method":"notifications/frobnicate","params":[1,{"a":null}]})",
         Answer::None},
        {"a cancel of no request",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"none"}})",
         Answer::None},
        {"initialized again", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         Answer::None},
        {"a response", R"({"jsonrpc":"2.0","id":77,"result":{}})", Answer::None},
        {"an error response", R"({"jsonrpc":"2.0","id":78,"error":{"code":1,"message":"x"}})",
         Answer::None},
        {"an empty line", "", Answer::None},
        {"an empty line with CR", "\r", Answer::None},
        // Answered normally.
        {"a request ending in CR LF",
         R"({"jsonrpc":"2.0","id":"crlf","method":"ping"})"
         "\r",
         Answer::Result, 0, "crlf"},
        // Deep nesting: refused or served, but answered and survived.
        {"deep nesting",
         ping_start + R"("id":"deep","params":{"x":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}}",
         Answer::Any},
    };
    return cases;
}

TEST_F(McpSession, HostileLinesGetTheirErrorAndTheServerGoesOn) {
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.what);
        send(c.line);
        switch (c.answer) {
            case Answer::Error: {
                expect_error(next_message(), c.code, c.id);
                break;
            }
            case Answer::Result: {
                const JsonValue answer = next_message();
                EXPECT_EQ(answer.value("id", JsonValue("absent")), c.id) << answer.dump();
                EXPECT_TRUE(answer.contains("result")) << answer.dump();
                break;
            }
            case Answer::Any: {
                const JsonValue answer = next_message();
                EXPECT_TRUE(answer.contains("result") || answer.contains("error")) << answer.dump();
                break;
            }
            case Answer::None:
                break;
        }
        // Also proves that nothing answered a notification: this answer is
        // the very next line.
        expect_ping_answered();
    }
}

// A ping padded with blanks (JSON white space) to exactly `size` bytes.
std::string ping_of_size(const std::string& id, std::size_t size) {
    std::string line = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})";
    line.insert(line.size() - 1, size - line.size(), ' ');
    return line;
}

TEST_F(McpSession, TheLineCapIsExactAndALongerLineIsSkippedToItsEnd) {
    // At the cap, with either line end: served.
    for (const std::string end : {"\n", "\r\n"}) {
        ASSERT_TRUE(server_->write(ping_of_size("at-cap", kLineCap) + end));
        const JsonValue answer = next_message();
        EXPECT_EQ(answer.value("id", JsonValue()), "at-cap") << answer.dump().substr(0, 200);
        EXPECT_TRUE(answer.contains("result"));
    }
    // One byte over, and far over with the next request in the same write:
    // refused with id null, and the next line is read from its start.
    for (const std::size_t size : {kLineCap + 1, std::size_t{5} << 20}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(server_->write(ping_of_size("over", size) + "\n" +
                                   R"({"jsonrpc":"2.0","id":"after","method":"ping"})" + "\n"));
        const JsonValue refused = next_message();
        expect_error(refused, -32600, nullptr);
        const std::string message = at(refused, "/error/message").dump();
        EXPECT_NE(message.find("longer than 4194304 bytes"), std::string::npos) << message;
        EXPECT_EQ(next_message(),
                  JsonValue::parse(R"({"jsonrpc":"2.0","id":"after","result":{}})"));
    }
    expect_ping_answered();
}

TEST_F(McpSession, ToolResultsAndCommandErrors) {
    const JsonValue listed = call(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
    std::vector<std::string> names;
    for (const JsonValue& tool : at(listed, "/result/tools")) {
        names.push_back(at(tool, "/name").dump());
        EXPECT_EQ(at(tool, "/inputSchema/additionalProperties"), false) << tool.dump();
        EXPECT_TRUE(tool.contains("outputSchema")) << tool.dump();
    }
    std::vector<std::string> want;
    for (const std::string& name : test::snapshot_tool_names()) want.push_back('"' + name + '"');
    EXPECT_EQ(names, want) << test::kUpdateSurface;

    // A second server whose perch is up once it answers its first ping.
    PipeChild quiet = PipeChild::start(test::zib_program(), {"mcp", "--id", "quiet"});
    ASSERT_TRUE(quiet.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                            "\n"));
    const std::optional<std::string> pong = quiet.read_line(kWait);
    ASSERT_TRUE(pong) << quiet.err_text();
    checked_message(*pong);

    struct ToolCase {
        const char* tool;
        std::string arguments;
        bool is_error;
        JsonValue structured;  // the members it must hold; null: must have none
    };
    const std::vector<ToolCase> cases = {
        {"send",
         R"({"to":"ghost","text":"hi"})",
         false,
         {{"target", "ghost"}, {"status", "no_perch"}, {"queued", false}}},
        // Delivered to a perch that is up, which never answers: a command
        // error, not a protocol one.
        {"ring", R"({"to":"quiet","text":"hello?","timeout_seconds":1})", true, nullptr},
        {"whoami", "{}", false, {{"zib_id", kId}}},
        {"send",
         R"({"to":")" + kId + R"(","text":"to myself"})",
         false,
         {{"target", kId}, {"status", "sent"}}},
    };
    int n = 0;
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.tool + (" " + c.arguments));
        const std::string id = "t" + std::to_string(++n);
        const JsonValue answer = tool_call(id, c.tool, c.arguments);
        EXPECT_EQ(answer.value("id", JsonValue()), id);
        EXPECT_EQ(at(answer, "/result/isError"), c.is_error) << answer.dump();
        EXPECT_EQ(at(answer, "/result/content/0/type"), "text") << answer.dump();
        const JsonValue structured = at(answer, "/result/structuredContent");
        if (c.structured.is_null()) {
            EXPECT_TRUE(structured.is_null()) << answer.dump();
        } else {
            EXPECT_TRUE(holds(structured, c.structured)) << answer.dump();
        }
    }
    // The message to itself is in its own inbox, from itself.
    const JsonValue inbox = tool_call("in", "inbox", R"({"wait_seconds":20})");
    const JsonValue messages = at(inbox, "/result/structuredContent/messages");
    ASSERT_TRUE(messages.is_array() && messages.size() == 1) << inbox.dump();
    EXPECT_EQ(at(messages, "/0/text"), "to myself");
    EXPECT_EQ(at(messages, "/0/from"), kId);
}

TEST_F(McpServer, BeforeInitializeOnlyPingIsServed) {
    expect_ping_answered();
    EXPECT_TRUE(fs::exists(perch_ready_path(home_.home(), kId))) << "the perch is not up";
    // Neither a handshake nor a revision in the request's "_meta".
    expect_error(call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), -32602, 1);
    expect_error(call(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})"), -32602, 2);
    expect_error(
        call(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":2025}})"),
        -32602, 3);
    expect_ping_answered();
    // A version it does not know gets the newest with a handshake.
    const JsonValue answer = initialize("1999-01-01");
    EXPECT_EQ(at(answer, "/result/protocolVersion"), "2025-11-25") << answer.dump();
    EXPECT_TRUE(at(answer, "/result/serverInfo/description").is_string()) << answer.dump();
    EXPECT_NE(at(answer, "/result/instructions").get<std::string>().find("inbox"),
              std::string::npos);
    EXPECT_EQ(at(answer, "/result/serverInfo/name"), "zib") << answer.dump();
    EXPECT_EQ(
        at(answer, "/result/capabilities"),
        JsonValue::parse(
            R"({"tools":{"listChanged":false},"resources":{"subscribe":true,"listChanged":false}})"));
    const JsonValue tools = call(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
    EXPECT_EQ(at(tools, "/result/tools").size(), test::snapshot_tool_names().size())
        << tools.dump();
}

// Each revision over the pipe: kept when asked for in initialize (the
// stateless one named in each request instead), with the shape of that
// revision in the server's implementation, the tool definitions and a
// tool's result.
TEST_F(McpServer, EachKnownProtocolVersionIsKept) {
    struct RevisionCase {
        const char* revision;
        bool stateless;    // no handshake: named in each request's "_meta"
        bool annotations;  // tools carry annotations
        bool structured;   // output schemas, tool titles, structuredContent
        bool title;        // the implementation's title
        bool description;  // the implementation's description
    };
    const RevisionCase cases[] = {
        {"2024-11-05", false, false, false, false, false},
        {"2025-03-26", false, true, false, false, false},
        {"2025-06-18", false, true, true, true, false},
        {"2025-11-25", false, true, true, true, true},
        {"2026-07-28", true, true, true, true, true},
    };
    // One server per revision: initialize comes once.
    bool first = true;
    for (const RevisionCase& c : cases) {
        SCOPED_TRACE(c.revision);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        const auto request = [&](const std::string& id, const std::string& method,
                                 const std::string& params) {
            if (c.stateless) return call(stateless_line(id, method, params, c.revision));
            return call(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method +
                        R"(","params":)" + params + "}");
        };
        JsonValue implementation;
        if (!c.stateless) {
            const JsonValue answer = initialize(c.revision);
            EXPECT_EQ(at(answer, "/result/protocolVersion"), c.revision) << answer.dump();
            implementation = at(answer, "/result/serverInfo");
        }

        const JsonValue listed = request("l", "tools/list", "{}");
        if (c.stateless) {
            implementation = at(listed, "/result/_meta/io.modelcontextprotocol~1serverInfo");
        }
        EXPECT_EQ(at(implementation, "/name"), "zib") << implementation.dump();
        EXPECT_EQ(implementation.contains("title"), c.title) << implementation.dump();
        EXPECT_EQ(implementation.contains("description"), c.description) << implementation.dump();
        const JsonValue tools = at(listed, "/result/tools");
        ASSERT_EQ(tools.size(), test::snapshot_tool_names().size()) << listed.dump();
        for (const JsonValue& tool : tools) {
            SCOPED_TRACE(tool.dump());
            EXPECT_TRUE(tool["inputSchema"].is_object());
            EXPECT_EQ(tool.contains("annotations"), c.annotations);
            EXPECT_EQ(tool.contains("outputSchema"), c.structured);
            EXPECT_EQ(tool.contains("title"), c.structured);
        }

        const JsonValue me = request("w", "tools/call", R"({"name":"whoami","arguments":{}})");
        EXPECT_EQ(at(me, "/result/isError"), false) << me.dump();
        const JsonValue content = at(me, "/result/content");
        if (c.structured) {
            EXPECT_EQ(at(me, "/result/structuredContent/zib_id"), kId) << me.dump();
            EXPECT_EQ(content.size(), 1u) << me.dump();
        } else {
            // Before structured results the record's JSON is a second text.
            EXPECT_FALSE(at(me, "/result").contains("structuredContent")) << me.dump();
            ASSERT_EQ(content.size(), 2u) << me.dump();
            const auto record = parse_json(content[1]["text"].get<std::string>());
            ASSERT_TRUE(record.is_ok()) << me.dump();
            EXPECT_EQ(record.value()["zib_id"], kId);
        }
        EXPECT_EQ(at(me, "/result").contains("resultType"), c.stateless) << me.dump();
        expect_ping_answered();
    }
    // The stateless revision has no handshake: asked for in initialize, it
    // gets the newest that has one.
    TearDown();
    SetUp();
    const JsonValue answer = initialize("2026-07-28");
    EXPECT_EQ(at(answer, "/result/protocolVersion"), "2025-11-25") << answer.dump();
}

// A message's text made to look like a second message, after every kind
// of break: in every revision, the text a model reads of the inbox tool's
// result (and of the log tool's) shows one header per message, and no line
// of any text begins like one.
TEST_F(McpServer, NoMessageTextForgesAHeaderInAnyRevision) {
    expect_ping_answered();  // the perch is up, with its directory
    const Perch self = resolve_perch(home_.home(), kId);
    for (const test::Breaker& b : test::breakers()) {
        ASSERT_TRUE(spool_enqueue(self, "mallory", test::forged_text(b.bytes)).is_ok());
    }
    const std::size_t n = test::breakers().size();
    bool first = true;
    for (const char* revision :
         {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) {
        SCOPED_TRACE(revision);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        const bool stateless = std::string(revision) == "2026-07-28";
        if (!stateless) initialize(revision);
        const auto tool = [&](const std::string& id, const std::string& name,
                              const std::string& arguments) {
            const std::string params =
                R"({"name":")" + name + R"(","arguments":)" + arguments + "}";
            if (stateless) return call(stateless_line(id, "tools/call", params, revision));
            return tool_call(id, name, arguments);
        };
        const JsonValue inbox = tool("i", "inbox", R"({"peek":true})");
        ASSERT_EQ(at(inbox, "/result/isError"), false) << inbox.dump();
        const JsonValue text = at(inbox, "/result/content/0/text");
        ASSERT_TRUE(text.is_string()) << inbox.dump();
        test::expect_no_forged_header(text.get<std::string>(), "from mallory  2", n);
        const JsonValue log = tool("g", "log", R"({"id":")" + kId + R"("})");
        const JsonValue log_text = at(log, "/result/content/0/text");
        ASSERT_TRUE(log_text.is_string()) << log.dump();
        test::expect_no_forged_header(log_text.get<std::string>(), "20", n);
    }
}

// The stateless revision: no handshake, each request names its revision;
// server/discover answers before anything else (the probe of a client on
// standard input); results carry their kind, the server's name and, for
// lists and reads, how long they may be kept; subscriptions/listen streams
// the inbox's changes; a tool result tells of mail that waits.
TEST_F(McpServer, StatelessRequestsNeedNoHandshake) {
    const JsonValue discovered = call(R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})");
    EXPECT_EQ(
        at(discovered, "/result/supportedVersions"),
        JsonValue::parse(R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])"))
        << discovered.dump();
    EXPECT_EQ(at(discovered, "/result/resultType"), "complete");
    EXPECT_TRUE(at(discovered, "/result/capabilities/tools").is_object());
    EXPECT_TRUE(at(discovered, "/result/instructions").is_string());
    EXPECT_EQ(at(discovered, "/result/_meta/io.modelcontextprotocol~1serverInfo/name"), "zib");

    const JsonValue listed = call(stateless_line("l", "tools/list", "{}"));
    EXPECT_EQ(at(listed, "/result/resultType"), "complete") << listed.dump();
    EXPECT_TRUE(at(listed, "/result/ttlMs").is_number_integer()) << listed.dump();
    EXPECT_EQ(at(listed, "/result/cacheScope"), "private") << listed.dump();
    std::vector<std::string> names;
    for (const JsonValue& tool : at(listed, "/result/tools")) {
        names.push_back(tool.value("name", ""));
    }
    EXPECT_EQ(names, test::snapshot_tool_names()) << test::kUpdateSurface;
    // At the newest revision the tools are the snapshot's, schemas and all.
    EXPECT_EQ(at(listed, "/result/tools"), JsonValue::parse(test::snapshot_text("tools.json")))
        << test::kUpdateSurface;
    // The same order every time.
    EXPECT_EQ(at(call(stateless_line("l2", "tools/list", "{}")), "/result/tools"),
              at(listed, "/result/tools"));

    const JsonValue read = call(stateless_line("r", "resources/read", R"({"uri":"zib://inbox"})"));
    EXPECT_EQ(at(read, "/result/ttlMs"), 0) << read.dump();
    EXPECT_EQ(at(read, "/result/contents/0/uri"), "zib://inbox") << read.dump();

    send(stateless_line(
        "sub", "subscriptions/listen",
        R"({"notifications":{"resourceSubscriptions":["zib://inbox","zib://x"],"toolsListChanged":true}})"));
    const JsonValue ack = next_message();
    EXPECT_EQ(at(ack, "/method"), "notifications/subscriptions/acknowledged") << ack.dump();
    EXPECT_EQ(at(ack, "/params/notifications"),
              JsonValue::parse(R"({"resourceSubscriptions":["zib://inbox"]})"))
        << ack.dump();
    EXPECT_EQ(at(ack, "/params/_meta/io.modelcontextprotocol~1subscriptionId"), "sub");

    // Mail to itself: the stream tells of it (before or after the send's
    // result), and every tool result after it says that it waits.
    send(stateless_line("s", "tools/call",
                        R"({"name":"send","arguments":{"to":")" + kId + R"(","text":"hi"}})"));
    JsonValue sent;
    JsonValue told;
    while (sent.is_null() || told.is_null()) {
        const JsonValue m = next_message();
        if (m.empty()) break;
        (m.contains("method") ? told : sent) = m;
    }
    EXPECT_EQ(at(sent, "/result/structuredContent/status"), "sent") << sent.dump();
    EXPECT_EQ(at(told, "/method"), "notifications/resources/updated") << told.dump();
    EXPECT_EQ(at(told, "/params/uri"), "zib://inbox") << told.dump();
    EXPECT_EQ(at(told, "/params/_meta/io.modelcontextprotocol~1subscriptionId"), "sub");
    const JsonValue who =
        call(stateless_line("w", "tools/call", R"({"name":"whoami","arguments":{}})"));
    EXPECT_EQ(at(who, "/result/_meta/zib~1pending"), 1) << who.dump();
    const JsonValue content = at(who, "/result/content");
    ASSERT_TRUE(content.is_array() && !content.empty()) << who.dump();
    EXPECT_NE(content.back()["text"].get<std::string>().find("inbox"), std::string::npos);

    // The client closes the stream: no result for it; the server goes on.
    send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"sub"}})");
    expect_ping_answered();
    // The inbox tool takes the message; the next result tells of nothing.
    const JsonValue inbox =
        call(stateless_line("i", "tools/call", R"({"name":"inbox","arguments":{}})"));
    EXPECT_EQ(at(inbox, "/result/structuredContent/messages/0/text"), "hi") << inbox.dump();
    EXPECT_TRUE(at(inbox, "/result/_meta/zib~1pending").is_null()) << inbox.dump();
}

// What a tool result says of the mail that waits: the count in its _meta,
// and the line the model reads (empty when none).
struct Unread {
    std::optional<std::int64_t> count;
    std::string line;
    friend bool operator==(const Unread&, const Unread&) = default;
};

void PrintTo(const Unread& u, std::ostream* os) {
    *os << (u.count ? std::to_string(*u.count) : std::string("no count")) << " / \"" << u.line
        << "\"";
}

Unread unread_of(const JsonValue& answer) {
    Unread unread;
    const JsonValue count = at(answer, "/result/_meta/zib~1pending");
    if (count.is_number_integer()) unread.count = count.get<std::int64_t>();
    const JsonValue content = at(answer, "/result/content");
    if (content.is_array() && !content.empty()) {
        const std::string last = content.back().value("text", "");
        if (last.find("in your inbox") != std::string::npos) unread.line = last;
    }
    return unread;
}

Unread waiting(std::int64_t n) {
    if (n == 0) return {};
    if (n == 1) return {1, "1 message waits in your inbox: read it with the inbox tool."};
    return {n, std::to_string(n) + " messages wait in your inbox: read them with the inbox tool."};
}

// Under every revision the server speaks: the count of unread mail leaves
// out what the call itself hands out (an inbox's messages, a ring's reply)
// and nothing else (a log, a thread or a peek hands out nothing), and says
// "1 message waits ... read it"; the inbox names each message by its id
// alone, with no row number a model could take for one; send takes a list
// and @all, and @all never reads as a perch named so.
TEST_F(McpServer, ToolResultsSayWhatWaitsAndWhatWasSentUnderEveryRevision) {
    struct RevisionCase {
        const char* revision;
        bool stateless;
        bool structured;
    };
    const RevisionCase cases[] = {
        {"2024-11-05", false, false}, {"2025-03-26", false, false}, {"2025-06-18", false, true},
        {"2025-11-25", false, true},  {"2026-07-28", true, true},
    };
    for (std::size_t round = 0; round < std::size(cases); ++round) {
        const RevisionCase& c = cases[round];
        SCOPED_TRACE(c.revision);
        if (round > 0) restart();  // initialize comes once in a server's life
        if (!c.stateless) {
            ASSERT_TRUE(initialize(c.revision).contains("result"));
        }
        int n = 0;
        const auto tool = [&](const std::string& name, const std::string& arguments) {
            const std::string id = "c" + std::to_string(++n);
            const std::string params =
                R"({"name":")" + name + R"(","arguments":)" + arguments + "}";
            if (c.stateless) return call(stateless_line(id, "tools/call", params, c.revision));
            return call(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":)" +
                        params + "}");
        };
        // The outcome's record: structured, or the second text before that.
        const auto record = [&](const JsonValue& answer) {
            if (c.structured) return at(answer, "/result/structuredContent");
            const JsonValue text = at(answer, "/result/content/1/text");
            auto parsed =
                text.is_string() ? parse_json(text.get<std::string>()) : parse_json("null");
            return parsed.is_ok() ? parsed.value() : JsonValue();
        };

        // Three to itself: every result after each counts them.
        std::string first_id;
        for (int i = 1; i <= 3; ++i) {
            const JsonValue sent =
                tool("send", R"({"to":")" + kId + R"(","text":"m)" + std::to_string(i) + R"("})");
            EXPECT_EQ(record(sent).value("status", ""), "sent") << sent.dump();
            EXPECT_EQ(unread_of(sent), waiting(i)) << sent.dump();
            if (i == 1) first_id = record(sent).value("message", "");
        }
        EXPECT_EQ(unread_of(tool("log", "{}")), waiting(3));
        EXPECT_EQ(unread_of(tool("inbox", R"({"thread":")" + first_id + R"("})")), waiting(3));
        EXPECT_EQ(unread_of(tool("inbox", R"({"peek":true})")), waiting(3));
        const JsonValue taken = tool("inbox", "{}");
        EXPECT_EQ(unread_of(taken), waiting(0)) << taken.dump();
        const JsonValue messages = record(taken)["messages"];
        ASSERT_TRUE(messages.is_array() && messages.size() == 3) << taken.dump();
        for (const JsonValue& m : messages) {
            EXPECT_FALSE(m.contains("id")) << m.dump();
            EXPECT_TRUE(test::is_message_id(m.value("message", ""))) << m.dump();
        }
        EXPECT_EQ(unread_of(tool("whoami", "{}")), waiting(0));
        if (c.structured) {
            const JsonValue listed = c.stateless ? call(stateless_line("l", "tools/list", "{}"))
                                                 : call(R"({"jsonrpc":"2.0","id":"l",)"
                                                        R"("method":"tools/list"})");
            for (const JsonValue& t : at(listed, "/result/tools")) {
                if (t.value("name", "") != "inbox") continue;
                EXPECT_FALSE(
                    at(t, "/outputSchema/properties/messages/items/properties").contains("id"))
                    << t.dump();
            }
        }

        // A ring answered while a note waits: the note is counted, the reply
        // the ring hands out is not.
        PipeChild quiet = PipeChild::start(test::zib_program(), {"mcp", "--id", "quiet"});
        ASSERT_TRUE(quiet.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                "\n"));
        ASSERT_TRUE(quiet.read_line(kWait)) << quiet.err_text();
        EXPECT_EQ(unread_of(tool("send", R"({"to":")" + kId + R"(","text":"note"})")), waiting(1));
        std::thread answering([&] {
            // Whatever else waits for quiet is taken on the way.
            InboxRequest asked;
            asked.id = "quiet";
            asked.wait = std::chrono::seconds(5);
            std::optional<std::string> key;
            for (int look = 0; look < 4 && !key; ++look) {
                (void)inbox_result(home_.home(), asked, [&](const InboxOutcome& outcome) {
                    for (const InboxMessage& m : outcome.messages) {
                        if (m.text == "ping?") key = m.message;
                    }
                    return true;
                });
            }
            if (key) (void)send_result(home_.home(), kId, "quiet", "pong", *key);
        });
        const JsonValue rung =
            tool("ring", R"({"to":"quiet","text":"ping?","timeout_seconds":20})");
        answering.join();
        ASSERT_TRUE(record(rung).is_object()) << rung.dump();
        EXPECT_EQ(record(rung).value("reply", ""), "pong") << rung.dump();
        EXPECT_EQ(unread_of(rung), waiting(1)) << rung.dump();

        // A list, and @all: one outcome each, in order; a name that is no
        // perch is its own outcome.
        const JsonValue listed = tool("send", R"({"to":"quiet,ghost","text":"both"})");
        EXPECT_EQ(at(listed, "/result/isError"), false) << listed.dump();
        const JsonValue each = c.structured ? record(listed)["outcomes"] : record(listed);
        ASSERT_TRUE(each.is_array() && each.size() == 2) << listed.dump();
        EXPECT_EQ(each[0].value("status", ""), "sent");
        EXPECT_EQ(each[1].value("status", ""), "no_perch");
        const JsonValue everyone = tool("send", R"({"to":"@all","text":"all"})");
        const JsonValue all = c.structured ? record(everyone)["outcomes"] : record(everyone);
        ASSERT_TRUE(all.is_array() && all.size() == 1) << everyone.dump();
        EXPECT_EQ(all[0].value("target", ""), "quiet");
        EXPECT_EQ(all[0].value("status", ""), "sent");
        // The other session ended: nobody live is left to send to, which is
        // the call's error, never a perch named @all.
        quiet.close_stdin();
        EXPECT_EQ(quiet.wait_exit(kWait), std::optional<int>(0)) << quiet.err_text();
        const JsonValue nobody = tool("send", R"({"to":"@all","text":"anyone?"})");
        EXPECT_EQ(at(nobody, "/result/isError"), true) << nobody.dump();
        EXPECT_EQ(at(nobody, "/result/content/0/text"), "no live perch to send to but " + kId)
            << nobody.dump();
        // The next revision's server starts with an empty inbox.
        EXPECT_EQ(unread_of(tool("inbox", "{}")), waiting(0));
    }
}

// A server that cannot serve its session begins the session all the same
// and lists its tools; each tool call is an error that says why, with the
// fix; standard error says it once; at the end of its input it exits with
// `status`.
void expect_served_with_why(PipeChild& child, const std::string& says, int status) {
    ASSERT_TRUE(child.write(initialize_line("2025-06-18") + "\n" +
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})" + "\n"));
    const auto begun = child.read_line(kWait);
    ASSERT_TRUE(begun) << child.err_text();
    EXPECT_EQ(at(checked_message(*begun), "/result/protocolVersion"), "2025-06-18") << *begun;
    const auto listed = child.read_line(kWait);
    ASSERT_TRUE(listed);
    EXPECT_FALSE(at(checked_message(*listed), "/result/tools").empty()) << *listed;
    for (const char* tool : {"whoami", "inbox"}) {
        ASSERT_TRUE(
            child.write(R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":")" +
                        std::string(tool) + R"(","arguments":{}}})" + "\n"));
        const auto line = child.read_line(kWait);
        ASSERT_TRUE(line);
        const JsonValue answer = checked_message(*line);
        EXPECT_EQ(at(answer, "/result/isError"), true) << *line;
        const JsonValue text = at(answer, "/result/content/0/text");
        ASSERT_TRUE(text.is_string()) << *line;
        EXPECT_EQ(text.get<std::string>().rfind("zib cannot serve this session: ", 0), 0u) << *line;
        EXPECT_NE(text.get<std::string>().find(says), std::string::npos) << *line;
    }
    child.close_stdin();
    const auto rest = child.read_rest(kWait);
    ASSERT_TRUE(rest);
    expect_complete_messages(*rest);
    EXPECT_EQ(child.wait_exit(kWait), std::optional<int>(status));
    const std::vector<std::string> said = test::lines_of(child.err_text());
    ASSERT_EQ(said.size(), 1u) << child.err_text();
    EXPECT_EQ(said[0].rfind("zib mcp: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find(says), std::string::npos) << said[0];
}

// A second server for a perch another one serves serves without it: its
// tool calls say so; the first goes on.
TEST_F(McpServer, OneServerPerPerch) {
    expect_ping_answered();
    PipeChild second =
        PipeChild::start(test::zib_program(), {"mcp", "--id", kId}, {{"ZIB", std::nullopt}});
    expect_served_with_why(second, "is served already by another zib mcp", 1);
    expect_ping_answered();
    EXPECT_TRUE(fs::exists(perch_ready_path(home_.home(), kId)));
}

// A request in a revision the server does not speak is told every one it
// does, the list server/discover gives; a request may name each of those
// (one with a handshake after initialize only).
TEST_F(McpServer, ARevisionNotSpokenIsToldTheOnesDiscoverLists) {
    const JsonValue discovered = call(R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})");
    const JsonValue supported = at(discovered, "/result/supportedVersions");
    ASSERT_TRUE(supported.is_array() && !supported.empty()) << discovered.dump();
    const JsonValue refused = call(stateless_line("u", "tools/list", "{}", "2099-01-01"));
    expect_error(refused, -32022, "u");
    EXPECT_EQ(at(refused, "/error/data/supported"), supported) << refused.dump();
    EXPECT_EQ(at(refused, "/error/data/requested"), "2099-01-01");
    for (const JsonValue& revision : supported) {
        SCOPED_TRACE(revision.dump());
        const JsonValue answer =
            call(stateless_line("k", "tools/list", "{}", revision.get<std::string>()));
        if (revision == "2026-07-28") {
            EXPECT_TRUE(answer.contains("result")) << answer.dump();
        } else {
            expect_error(answer, -32602, "k");
            EXPECT_NE(at(answer, "/error/message").get<std::string>().find("initialize"),
                      std::string::npos);
        }
    }
}

// At the end of input a call that only waits ends at once, unanswered and
// taking nothing; the calls before it are answered.
TEST_F(McpSession, AtTheEndOfInputWaitsEndAndNothingIsTaken) {
    send(
        R"({"jsonrpc":"2.0","id":"wait","method":"tools/call","params":{"name":"inbox","arguments":{"wait_seconds":600}}})");
    send(
        R"({"jsonrpc":"2.0","id":"who","method":"tools/call","params":{"name":"whoami","arguments":{}}})");
    server_->close_stdin();
    const std::optional<std::string> rest = server_->read_rest(kWait);
    ASSERT_TRUE(rest);
    expect_complete_messages(*rest);
    EXPECT_EQ(rest->find(R"("id":"wait")"), std::string::npos) << *rest;
    EXPECT_NE(rest->find(R"("id":"who")"), std::string::npos) << *rest;
    EXPECT_EQ(server_->wait_exit(kWait), std::optional<int>(0)) << server_->err_text();
    EXPECT_FALSE(fs::exists(perch_ready_path(home_.home(), kId)));
    server_.reset();
}

// Three hundred calls that wait hold up neither a quick call nor their own
// cancellations: once they are cancelled, a message that comes is left for
// the next reader, and none of them is answered.
TEST_F(McpSession, HundredsOfWaitingCallsLeaveQuickCallsAndCancelsServed) {
    constexpr int kWaits = 300;
    const auto wait_line = [](int i) {
        return R"({"jsonrpc":"2.0","id":"w)" + std::to_string(i) +
               R"(","method":"tools/call","params":{"name":"inbox","arguments":{"wait_seconds":600}}})";
    };
    for (int i = 0; i < kWaits; ++i) send(wait_line(i));
    const JsonValue who = tool_call("who", "whoami", "{}");
    EXPECT_EQ(at(who, "/result/structuredContent/zib_id"), kId) << who.dump();
    for (int i = 0; i < kWaits; ++i) {
        send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w)" +
             std::to_string(i) + R"("}})");
    }
    expect_ping_answered();
    auto sent = send_result(home_.home(), kId, "beta", "after the cancels");
    ASSERT_TRUE(sent.is_ok()) << sent.error().message;
    EXPECT_EQ(sent.value().status, SendStatus::Sent);
    // (A look of a cancelled call may have begun before its cancel and hold
    // the message for a moment, to give it back: this call waits for it.)
    const JsonValue taken = tool_call("take", "inbox", R"({"wait_seconds":10})");
    EXPECT_EQ(at(taken, "/result/structuredContent/messages/0/text"), "after the cancels")
        << taken.dump();
}

TEST_F(McpSession, EndOfInputInTheMiddleOfARequestEndsTheServer) {
    ASSERT_TRUE(server_->write(R"({"jsonrpc":"2.0","id":"half","meth)"));
    // TearDown closes the input and checks the exit, the output and the perch.
}

// However it was started, a server that cannot serve its session still
// begins it and lists its tools, so that its client (an assistant) shows
// why in every tool call; at the end of its input it exits 2, as for any
// usage error. Only --help is answered as ever, at once.
TEST(McpServerIdentity, AServerStartedSoThatItCannotServeSaysWhyInEveryToolCall) {
    const std::uint32_t self = current_pid();  // the server's parent
    const auto started = process_start_time(self);
    ASSERT_TRUE(started);
    struct StartCase {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> zib;
        std::string says;
        int watching = 0;  // records that name this process as their watched one
    };
    const std::string no_perch = "no perch watches this server's parent process (pid " +
                                 std::to_string(self) + "): pass --id ID or set ZIB";
    const std::string arguments = "it cannot use the arguments it was started with (";
    const std::vector<StartCase> cases = {
        {"no --id, ZIB unset", {"mcp"}, std::nullopt, no_perch},
        {"no --id, ZIB empty", {"mcp"}, "", no_perch},
        {"--id empty", {"mcp", "--id", ""}, std::nullopt, no_perch},
        {"--id with a slash", {"mcp", "--id", "a/b"}, std::nullopt, "not a usable perch id: a/b"},
        {"--id ..", {"mcp", "--id", ".."}, "fine", "not a usable perch id: .."},
        {"ZIB with a slash", {"mcp"}, "a/b", "not a usable perch id: a/b"},
        {"two perches watch its parent (one a forged record)",
         {"mcp"},
         std::nullopt,
         "several perches watch this server's parent process (pid " + std::to_string(self) +
             "): forged, session: pass --id ID",
         2},
        {"an argument a client adds",
         {"mcp", "--strict"},
         std::nullopt,
         arguments + "The following"},
        {"the same after a usable id",
         {"mcp", "--id", "fine", "--strict"},
         std::nullopt,
         "--strict): the server's entry may give mcp, --id ID and --state STATE, nothing else"},
        {"an option without its value", {"mcp", "--id"}, std::nullopt, arguments + "--id"},
        {"a state that is none", {"mcp", "--id", "fine", "--state", "gone"}, std::nullopt, "gone"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        for (const std::string id : {"forged", "session"}) {
            if (id == "forged" ? c.watching < 1 : c.watching < 2) continue;
            test::write_identified_record(home.zibery() / id, "live", {1, std::nullopt},
                                          test::RecordedPid{self, started});
        }
        PipeChild child = PipeChild::start(test::zib_program(), c.args, {{"ZIB", c.zib}});
        expect_served_with_why(child, c.says, 2);
        // No perch was brought up.
        EXPECT_FALSE(fs::exists(home.zibery() / "fine")) << c.what;
    }
    // Its input stays open: help needs none.
    test::TempHome home;
    PipeChild help = PipeChild::start(test::zib_program(), {"mcp", "--help"});
    EXPECT_EQ(help.wait_exit(kWait), std::optional<int>(0));
    const auto usage = help.read_rest(kWait);
    ASSERT_TRUE(usage);
    EXPECT_NE(usage->find("--id"), std::string::npos) << *usage;
}

}  // namespace
}  // namespace zib
