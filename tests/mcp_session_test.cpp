// The MCP server in this process, its standard streams replaced by queues:
// its threads (the input reader, the perch, the calls, the mail watch) at
// work together, as the ThreadSanitizer build runs them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json_strict.h"
#include "commands/mcp.h"
#include "commands/send.h"
#include "home/perch_path.h"
#include "support/test_support.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 30s;

// Bytes handed from one thread to another; closing ends the reading side.
class Channel {
  public:
    void put(std::string_view bytes) {
        const std::lock_guard lock(mutex_);
        data_.append(bytes);
        changed_.notify_all();
    }
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    long long read_some(char* out, std::size_t size) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !data_.empty() || closed_; });
        const std::size_t n = std::min(size, data_.size());
        std::memcpy(out, data_.data(), n);
        data_.erase(0, n);
        return static_cast<long long>(n);
    }
    // The next whole line, without its "\n"; nothing within the time-out.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout,
                               [&] { return data_.find('\n') != std::string::npos; })) {
            return std::nullopt;
        }
        const std::size_t end = data_.find('\n');
        std::string text = data_.substr(0, end);
        data_.erase(0, end + 1);
        return text;
    }
    bool empty() {
        const std::lock_guard lock(mutex_);
        return data_.empty();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string data_;
    bool closed_ = false;
};

class McpSessionTest : public ::testing::Test {
  protected:
    void start(const std::string& id) {
        McpOptions options;
        options.id = id;
        options.version = "test";
        McpStreams streams;
        streams.read_some = [in = input_](char* data, std::size_t size) {
            return in->read_some(data, size);
        };
        streams.write = [out = output_](std::string_view text) {
            out->put(text);
            return true;
        };
        server_ = std::thread([this, options, streams] { result_ = serve_mcp(options, streams); });
        request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                R"({"protocolVersion":"2025-06-18"}})");
        const JsonValue init = next();
        ASSERT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    }

    void request(const std::string& line) { input_->put(line + "\n"); }

    JsonValue next() {
        const auto line = output_->line(kGenerous);
        if (!line) return nullptr;
        auto parsed = parse_json(*line);
        EXPECT_TRUE(parsed.is_ok()) << *line;
        return parsed.is_ok() ? parsed.value() : JsonValue();
    }

    std::string tool_call(int id, const char* name, const std::string& arguments) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" +
               arguments + "}}";
    }

    // Ends the input and waits for the server to return.
    void end() {
        input_->close();
        if (server_.joinable()) server_.join();
    }

    void TearDown() override { end(); }

    test::TempHome home_;
    std::shared_ptr<Channel> input_ = std::make_shared<Channel>();
    std::shared_ptr<Channel> output_ = std::make_shared<Channel>();
    std::thread server_;
    std::optional<CommandError> result_;
};

// Calls run side by side: a cancelled wait is never answered and holds up
// nothing; a subscribed client hears of new mail; the mail a waiting call
// gets arrives through the perch the server holds up.
TEST_F(McpSessionTest, CallsCancellationAndNotificationsRunSideBySide) {
    start("alpha");
    const Perch alpha = resolve_perch("alpha");
    EXPECT_TRUE(std::filesystem::exists(alpha.dir / "ready"));

    request(tool_call(1, "inbox", R"({"wait_seconds":60})"));
    request(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    JsonValue pong = next();
    EXPECT_EQ(pong["id"], 2);

    request(R"({"jsonrpc":"2.0","id":3,"method":"resources/subscribe","params":)"
            R"({"uri":"zib://inbox"}})");
    EXPECT_EQ(next()["id"], 3);
    request(tool_call(4, "inbox", R"({"wait_seconds":60})"));
    auto sent = send_result("alpha", "beta", "over the wire");
    ASSERT_TRUE(sent.is_ok());
    EXPECT_EQ(sent.value().status, SendStatus::Sent);

    // The notification and the waiting call's answer, in either order.
    bool notified = false;
    std::optional<JsonValue> answer;
    for (int i = 0; i < 3 && !(notified && answer); ++i) {
        JsonValue message = next();
        if (message.is_null()) break;
        if (message.contains("method")) {
            EXPECT_EQ(message["method"], "notifications/resources/updated");
            notified = true;
        } else {
            answer = message;
        }
    }
    EXPECT_TRUE(notified);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 4);
    const JsonValue& messages = (*answer)["result"]["structuredContent"]["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["from"], "beta");
    EXPECT_EQ(messages[0]["text"], "over the wire");

    end();
    EXPECT_FALSE(result_) << result_->message;
    EXPECT_FALSE(std::filesystem::exists(alpha.dir / "ready"));
    // Whatever is left is notifications; the cancelled call got no answer.
    while (auto line = output_->line(0ms)) {
        EXPECT_EQ(line->find("\"id\":1,"), std::string::npos) << *line;
    }
}

// Input that ends while a call waits: the call is answered when its mail
// comes, and only then does the server end.
TEST_F(McpSessionTest, ACallWaitingAtTheEndOfInputIsAnswered) {
    start("beta");
    request(tool_call(1, "inbox", R"({"wait_seconds":60})"));
    input_->close();
    std::this_thread::sleep_for(100ms);
    auto sent = send_result("beta", "alpha", "late");
    ASSERT_TRUE(sent.is_ok());
    const JsonValue answer = next();
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["result"]["structuredContent"]["messages"][0]["text"], "late");
    end();
    EXPECT_FALSE(result_);
}

}  // namespace
}  // namespace zib
