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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_strict.h"
#include "base/process.h"
#include "base/watch.h"
#include "commands/send.h"
#include "home/mailbox.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/spool.h"
#include "mcp/server.h"
#include "mcp/session_perch.h"
#include "perch/perch.h"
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

// A perch up in this process, serving on a thread of its own until the
// object goes.
class PerchUp {
  public:
    PerchUp(const Home& home, const std::string& id) {
        PerchOptions options;
        options.home = home;
        options.id = id;
        auto started = start_perch(options);
        if (started.is_err()) throw std::runtime_error(started.error().message);
        running_.emplace(std::move(started).value());
        thread_ = std::thread([this] { serve_perch(*running_, &*stop_); });
    }
    PerchUp(const PerchUp&) = delete;
    PerchUp& operator=(const PerchUp&) = delete;
    ~PerchUp() {
        stop_->raise();
        thread_.join();
    }
    const RunningPerch& running() const { return *running_; }

  private:
    std::optional<RunningPerch> running_;
    std::optional<Wakeup> stop_ = Wakeup::create();
    std::thread thread_;
};

class McpSessionTest : public ::testing::Test {
  protected:
    // With `unusable`, the server is told why it cannot serve.
    void start(const std::string& id, std::optional<Error> unusable = std::nullopt) {
        McpOptions options;
        options.home = home_.home();
        options.id = id;
        options.unusable = std::move(unusable);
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

    // The next `count` messages, each a result, by their (integer) ids.
    std::map<int, JsonValue> results(int count) {
        std::map<int, JsonValue> by_id;
        for (int i = 0; i < count; ++i) {
            const JsonValue answer = next();
            EXPECT_TRUE(answer.contains("result")) << answer.dump();
            if (!answer.contains("result")) break;
            by_id[answer["id"].get<int>()] = answer["result"];
        }
        return by_id;
    }

    // Ends the input and waits for the server to return.
    void end() {
        input_->close();
        if (server_.joinable()) server_.join();
    }

    // Ends the input: the server returns without an error, and nothing
    // more was answered (a waiting or cancelled call least of all).
    void end_with_nothing_more() {
        end();
        EXPECT_FALSE(result_) << result_->message;
        EXPECT_TRUE(output_->empty());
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
    const PerchUp gamma(home_.home(), "gamma");
    start("gamma");
    const auto notice = notices_->line(kGenerous);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice,
              "using perch gamma, which is up already (pid " + std::to_string(current_pid()) + ")");
    request(tool_call(1, "whoami", "{}"));
    EXPECT_EQ(next()["result"]["structuredContent"]["zib_id"], "gamma");
    end();
    EXPECT_FALSE(result_) << result_->message;
    EXPECT_TRUE(std::filesystem::exists(gamma.running().perch.dir / "ready"));
    EXPECT_TRUE(notices_->empty());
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
    EXPECT_EQ(results(kQuick).size(), static_cast<std::size_t>(kQuick));
    // The waits end unanswered.
    end_with_nothing_more();
}

// However many calls wait (inbox waits and rings, each parked until its
// mail comes), quick calls and cancellations are served at once; each wait
// still ends when its own mail comes.
TEST_F(McpSessionTest, HundredsOfWaitingCallsHoldUpNoQuickCallAndNoCancel) {
    const PerchUp peer(home_.home(), "peer");
    start("self");
    constexpr int kInboxWaits = 200;
    constexpr int kRings = 120;
    for (int i = 0; i < kInboxWaits; ++i) {
        request(tool_call(1000 + i, "inbox", R"({"wait_seconds":600})"));
    }
    for (int i = 0; i < kRings; ++i) {
        request(tool_call(
            2000 + i, "ring",
            R"({"to":"peer","text":"ring )" + std::to_string(i) + R"(","timeout_seconds":600})"));
    }
    // Every ring's message goes out while the inbox waits wait.
    const Perch peer_perch = resolve_perch(home_.home(), "peer");
    const auto waiting_at_peer = [&] {
        const auto count = spool_pending_count(peer_perch);
        return count.is_ok() ? count.value() : -1;
    };
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (waiting_at_peer() < kRings && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(waiting_at_peer(), kRings);

    constexpr int kQuick = 10;
    for (int i = 0; i < kQuick; ++i) request(tool_call(i, "whoami", "{}"));
    EXPECT_EQ(results(kQuick).size(), static_cast<std::size_t>(kQuick));

    // All waits but the last inbox wait and the last ring are cancelled;
    // the ping after them is answered once they are all read.
    const auto cancel = [&](int id) {
        request(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                std::to_string(id) + "}}");
    };
    for (int i = 0; i + 1 < kInboxWaits; ++i) cancel(1000 + i);
    for (int i = 0; i + 1 < kRings; ++i) cancel(2000 + i);
    request(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    EXPECT_EQ(next()["id"], "after");

    // A message: only the inbox wait left may take it.
    ASSERT_TRUE(send_result(home_.home(), "self", "beta", "for the one left").is_ok());
    const JsonValue taken = next();
    EXPECT_EQ(taken["id"], 1000 + kInboxWaits - 1) << taken.dump();
    const JsonValue& messages = taken["result"]["structuredContent"]["messages"];
    ASSERT_EQ(messages.size(), 1u) << taken.dump();
    EXPECT_EQ(messages[0]["text"], "for the one left");

    // The reply to the last ring's message ends that ring.
    std::string asked;
    TakeRequest peek;
    peek.peek = true;
    ASSERT_TRUE(spool_take(peer_perch, peek, [&](const std::vector<SpoolMessage>& all) {
                    for (const SpoolMessage& m : all) {
                        if (m.text == "ring " + std::to_string(kRings - 1)) asked = m.key;
                    }
                    return true;
                }).is_ok());
    ASSERT_FALSE(asked.empty());
    ASSERT_TRUE(send_result(home_.home(), "self", "peer", "yes", asked).is_ok());
    const JsonValue rung = next();
    EXPECT_EQ(rung["id"], 2000 + kRings - 1) << rung.dump();
    EXPECT_EQ(rung["result"]["structuredContent"]["status"], "sent_and_replied") << rung.dump();
    EXPECT_EQ(rung["result"]["structuredContent"]["reply"], "yes");
    // No cancelled call was answered.
    end_with_nothing_more();
}

// A ring whose reply an inbox call of the same session takes first (here
// one that waits beside it) still ends with that reply, at once, not at
// its deadline.
TEST_F(McpSessionTest, ARingWhoseReplyAnInboxTookEndsWithItAtOnce) {
    const PerchUp peer(home_.home(), "peer");
    start("self");
    request(tool_call(1, "inbox", R"({"wait_seconds":600})"));
    request(tool_call(2, "ring", R"({"to":"peer","text":"which branch?","timeout_seconds":600})"));
    const Perch peer_perch = resolve_perch(home_.home(), "peer");
    std::string asked;
    const auto until = std::chrono::steady_clock::now() + kGenerous;
    while (asked.empty() && std::chrono::steady_clock::now() < until) {
        TakeRequest peek;
        peek.peek = true;
        (void)spool_take(peer_perch, peek, [&](const std::vector<SpoolMessage>& all) {
            asked = all.front().key;
            return true;
        });
        if (asked.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(asked.empty());
    ASSERT_TRUE(send_result(home_.home(), "self", "peer", "main", asked).is_ok());
    // The ring's answer has the reply whoever took it; the inbox's, if it
    // came first, has it too.
    for (int i = 0; i < 2; ++i) {
        const JsonValue answer = next();
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        const JsonValue& content = answer["result"]["structuredContent"];
        if (answer["id"] == 2) {
            EXPECT_EQ(content["status"], "sent_and_replied") << answer.dump();
            EXPECT_EQ(content["reply"], "main") << answer.dump();
            break;
        }
        EXPECT_EQ(answer["id"], 1) << answer.dump();
        EXPECT_EQ(content["messages"][0]["text"], "main") << answer.dump();
    }
}

// A parked call ends at its deadline as a wait of its command ends: the
// inbox with an empty list, the ring with the error that no reply came.
TEST_F(McpSessionTest, AParkedCallEndsAtItsDeadline) {
    const PerchUp peer(home_.home(), "peer");
    start("self");
    request(tool_call(1, "inbox", R"({"wait_seconds":0.3})"));
    request(tool_call(2, "ring", R"({"to":"peer","text":"anyone?","timeout_seconds":0.3})"));
    std::map<int, JsonValue> answers = results(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1]["isError"], false);
    EXPECT_EQ(answers[1]["structuredContent"]["messages"], JsonValue::array());
    EXPECT_EQ(answers[2]["isError"], true);
    EXPECT_NE(answers[2]["content"][0]["text"].get<std::string>().find("no reply from peer"),
              std::string::npos)
        << answers[2].dump();
}

// A server told why it cannot serve still begins its session and lists
// its tools; every tool call, and a read of the inbox, answers why, and
// the notice says it once. No perch is brought up.
TEST_F(McpSessionTest, AServerThatCannotServeSaysWhyInEveryCall) {
    start("unused", Error{"no perch watches this server's parent process (pid 1): pass --id ID",
                          ErrorCode::Usage});
    request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_FALSE(next()["result"]["tools"].empty());
    for (const char* tool : {"whoami", "inbox", "send"}) {
        request(tool_call(2, tool, R"({})"));
        const JsonValue answer = next();
        EXPECT_EQ(answer["result"]["isError"], true) << answer.dump();
        EXPECT_EQ(answer["result"]["content"][0]["text"],
                  "zib cannot serve this session: no perch watches this server's parent process "
                  "(pid 1): pass --id ID")
            << answer.dump();
    }
    request(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"zib://inbox"}})");
    const JsonValue read = next();
    EXPECT_NE(read["error"]["message"].get<std::string>().find("pass --id ID"), std::string::npos)
        << read.dump();
    end();
    ASSERT_TRUE(result_);
    EXPECT_EQ(result_->code, ErrorCode::Usage);
    EXPECT_EQ(notices_->line(0ms),
              std::optional<std::string>("no perch watches this server's parent process (pid 1): "
                                         "pass --id ID"));
    EXPECT_TRUE(notices_->empty());
    EXPECT_FALSE(std::filesystem::exists(home_.zibery() / "unused"));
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
