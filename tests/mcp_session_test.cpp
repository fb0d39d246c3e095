// The MCP server in this process, its standard streams replaced by queues:
// its threads (the input reader, the perch, the calls, the mail watch) at
// work together, as the ThreadSanitizer build runs them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_strict.h"
#include "base/process.h"
#include "base/watch.h"
#include "commands/mcp.h"
#include "commands/perch.h"
#include "commands/send.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/spool.h"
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
        options.home = home_.home();
        options.id = id;
        options.version = "test";
        options.notice = [notices = notices_](std::string_view line) {
            notices->put(std::string(line) + "\n");
        };
        McpStreams streams;
        streams.read_some = [in = input_](char* data, std::size_t size) {
            return in->read_some(data, size);
        };
        streams.write = [out = output_](std::string_view text) {
            out->put(text);
            return true;
        };
        server_ = std::thread([this, options, streams] {
            McpEnd ended = serve_mcp(options, streams);
            result_ = ended.error ? std::move(ended.error) : std::move(ended.unserved);
        });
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
    // The server's notices, one a line: they end in no line end of their
    // own, and the server may give them from any of its threads.
    std::shared_ptr<Channel> notices_ = std::make_shared<Channel>();
    std::thread server_;
    // Why the server could not serve, or could not go on.
    std::optional<Error> result_;
};

// Calls run side by side: a cancelled wait is never answered and holds up
// nothing; a subscribed client hears of new mail; the mail a waiting call
// gets arrives through the perch the server holds up.
TEST_F(McpSessionTest, CallsCancellationAndNotificationsRunSideBySide) {
    start("alpha");
    const Perch alpha = resolve_perch(home_.home(), "alpha");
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
    auto sent = send_result(home_.home(), "alpha", "beta", "over the wire");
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

// A perch that is up already under the id is used, not brought up again,
// and the server says so; it is left up when the server ends.
TEST_F(McpSessionTest, APerchUpAlreadyIsUsedAndSaidSo) {
    PerchOptions perch_options;
    perch_options.home = home_.home();
    perch_options.id = "gamma";
    auto running = start_perch(perch_options);
    ASSERT_TRUE(running.is_ok()) << running.error().message;
    auto stop = Wakeup::create();
    ASSERT_TRUE(stop);
    std::thread perch([&] { serve_perch(running.value(), &*stop); });

    start("gamma");
    const auto notice = notices_->line(kGenerous);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice,
              "using perch gamma, which is up already (pid " + std::to_string(current_pid()) + ")");
    request(tool_call(1, "whoami", "{}"));
    EXPECT_EQ(next()["result"]["structuredContent"]["zib_id"], "gamma");
    end();
    EXPECT_FALSE(result_) << result_->message;
    EXPECT_TRUE(std::filesystem::exists(running.value().perch.dir / "ready"));
    EXPECT_TRUE(notices_->empty());

    stop->raise();
    perch.join();
}

// Input that ends while a call waits: the wait ends at once, unanswered,
// the call before it is answered, and the server ends; mail that comes
// later stays pending for the next reader.
TEST_F(McpSessionTest, ACallWaitingAtTheEndOfInputEndsUnanswered) {
    start("beta");
    request(tool_call(1, "inbox", R"({"wait_seconds":600})"));
    request(tool_call(2, "whoami", "{}"));
    input_->close();
    const JsonValue who = next();
    EXPECT_EQ(who["id"], 2);
    end();
    EXPECT_FALSE(result_);
    EXPECT_TRUE(output_->empty());
    auto sent = send_result(home_.home(), "beta", "alpha", "late");
    ASSERT_TRUE(sent.is_ok());
    const auto pending = spool_pending_count(resolve_perch(home_.home(), "beta"));
    ASSERT_TRUE(pending.is_ok());
    EXPECT_EQ(pending.value(), 1);
}

// Calls are never refused for being many: calls that wait hold up none of
// the quick ones, and quick ones beyond the threads that run them queue.
TEST_F(McpSessionTest, ManyCallsAtOnceAreAllAnswered) {
    start("gamma");
    constexpr int kWaiting = 20;
    constexpr int kQuick = 40;
    for (int i = 0; i < kWaiting; ++i) {
        request(tool_call(1000 + i, "inbox", R"({"wait_seconds":600})"));
    }
    for (int i = 0; i < kQuick; ++i) request(tool_call(i, "whoami", "{}"));
    std::set<int> answered;
    for (int i = 0; i < kQuick; ++i) {
        const JsonValue answer = next();
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        answered.insert(answer["id"].get<int>());
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kQuick));
    end();
    EXPECT_FALSE(result_);
    // The waits ended unanswered.
    EXPECT_TRUE(output_->empty());
}

// The session's perch found by its watched process, the server's parent:
// exactly one perch must name it, by pid and start time.
TEST(McpSessionFinding, TheOnePerchWatchingTheParentIsTheSession) {
    const std::uint32_t parent = current_pid();  // stands for the server's parent
    const auto started = process_start_time(parent);
    ASSERT_TRUE(started);
    struct Record {
        std::string id;
        std::optional<std::uint64_t> parent_started;  // nothing: the pid alone
        std::uint32_t parent_pid;
    };
    struct FindCase {
        const char* what;
        std::vector<Record> records;
        std::optional<std::string> found;  // else an error naming the fix
        std::vector<std::string> named;    // in the error
    };
    const std::vector<FindCase> cases = {
        {"no perch", {}, std::nullopt, {}},
        {"one by pid and start time", {{"s1", started, parent}}, "s1", {}},
        {"one by pid alone", {{"s1", std::nullopt, parent}}, "s1", {}},
        {"another start time: a process that had the pid before",
         {{"old", *started + 1, parent}},
         std::nullopt,
         {}},
        {"another process", {{"s1", started, parent + 1}, {"s2", started, parent}}, "s2", {}},
        {"two",
         {{"s1", started, parent}, {"s2", std::nullopt, parent}},
         std::nullopt,
         {"s1", "s2"}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        for (const Record& r : c.records) {
            InfoJson info;
            info.zib_id = r.id;
            info.started = "2026-01-01T00:00:00Z";
            info.mode = "zib";
            info.pid = std::uint32_t{1};
            info.session_id = r.id;
            info.parent_pid = r.parent_pid;
            info.parent_pid_started = r.parent_started;
            const std::filesystem::path dir = flat_perch_dir(home.home(), r.id);
            std::filesystem::create_directories(dir);
            std::ofstream(info_json_path(dir)) << info_json_text(info);
        }
        const auto found = find_session_perch(home.zibery(), parent);
        if (c.found) {
            ASSERT_TRUE(found.is_ok()) << found.error().message;
            EXPECT_EQ(found.value(), *c.found);
        } else {
            ASSERT_TRUE(found.is_err()) << found.value();
            EXPECT_NE(found.error().message.find("--id"), std::string::npos);
            EXPECT_NE(found.error().message.find("ZIB"), std::string::npos);
            for (const std::string& id : c.named) {
                EXPECT_NE(found.error().message.find(id), std::string::npos) << id;
            }
        }
    }
}

}  // namespace
}  // namespace zib
