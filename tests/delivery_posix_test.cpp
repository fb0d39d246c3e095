// What the status words promise, end to end with the zib program in a
// temporary home: a message reported "sent" or "queued" is handed out by
// `zib inbox` exactly once however the perch went down around it; `zib
// stop` returns once the perch is gone, so it comes straight back up; a
// reader that does not read its output holds up neither a sender nor the
// perch; a registered address whose listener cannot prove it is the perch
// gets no message text and learns no message id; a peer that cannot prove
// it holds the perch's key gets nothing stored; a text over the cap is
// refused before anything is written; and no text can name a sender of its
// own. Every perch a test starts is killed when the test ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "commands/outcomes.h"
#include "commands/send.h"
#include "home/registry.h"
#include "support/frame_server_harness.h"
#include "support/loopback_posix.h"
#include "support/perch_processes_posix.h"
#include "support/pipe_child.h"
#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TakenMessage;
using Messages = std::vector<TakenMessage>;

constexpr int kRounds = 10;

// How a `zib send ... --json` ended.
struct SendRun {
    bool finished = false;
    int exit = -1;
    std::string status;   // "" when it printed no outcome
    std::string message;  // the message's id, "" when it has none
    std::string output;   // standard output and error, for failure messages
};

SendRun send_json(std::vector<std::string> args) {
    args.insert(args.begin(), "send");
    args.push_back("--json");
    const test::ChildRun run = test::run_zib(args, 60s);
    const nlohmann::json outcome = test::json_of_text(run.out);
    const bool has = outcome.is_object();
    return {run.finished, run.status, has ? outcome.value("status", "") : "",
            has && outcome.contains("message") && outcome["message"].is_string()
                ? outcome["message"].get<std::string>()
                : "",
            run.out + run.err};
}

// A temporary home without a sender id in the environment, whose perches
// are killed when the test ends.
class Delivery : public ::testing::Test {
  protected:
    std::optional<test::PerchUp> up(const std::string& id) {
        std::string why;
        auto started = perches_.up(id, &why);
        if (!started) ADD_FAILURE() << "zib perch " << id << " --detach: " << why;
        return started;
    }

    fs::path zibery() const { return home_.zibery(); }

    test::TempHome home_;
    test::ScopedEnv no_sender_{"ZIB", std::nullopt};
    test::PerchProcesses perches_;
};

// ---------------------------------------------------------------------------
// A perch going down around a send.

TEST_F(Delivery, AfterStopASendIsQueuedAndTheInboxHandsItOut) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto perch = up("x");
        ASSERT_TRUE(perch);
        const test::ChildRun stopped = test::run_zib({"stop", "x", "--json"});
        ASSERT_EQ(stopped.status, 0) << stopped.err;

        const std::string text = "hi " + std::to_string(round);
        const SendRun sent = send_json({"x", text});
        EXPECT_EQ(sent.exit, 0) << sent.output;
        EXPECT_EQ(sent.status, "queued") << sent.output;
        EXPECT_EQ(test::drain_inbox("x"), (Messages{{"", text}}));
        // The next round starts on a perch that is surely gone.
        ASSERT_TRUE(test::ends_within(perch->pid, 10s));
    }
}

TEST_F(Delivery, ASendRightAfterSigtermIsHandedOutExactlyOnce) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto perch = up("x");
        ASSERT_TRUE(perch);
        ASSERT_EQ(::kill(static_cast<pid_t>(perch->pid), SIGTERM), 0);
        // At once, while the perch is on its way down.
        const std::string text = "after the signal " + std::to_string(round);
        const SendRun sent = send_json({"x", text, "--from", "beta"});
        EXPECT_EQ(sent.exit, 0) << sent.output;
        EXPECT_TRUE(sent.status == "sent" || sent.status == "queued") << sent.output;

        ASSERT_TRUE(test::ends_within(perch->pid, 10s)) << "the perch did not end on SIGTERM";
        EXPECT_EQ(test::drain_inbox("x"), (Messages{{"beta", text}}));
    }
}

TEST_F(Delivery, StopReturnsOnceThePerchIsGoneSoItComesStraightBackUp) {
    auto perch = up("r");
    ASSERT_TRUE(perch);
    int came_up = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const test::ChildRun stopped = test::run_zib({"stop", "r", "--json"});
        ASSERT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_TRUE(test::has_ended(perch->pid)) << "zib stop returned while the perch still ran";
        EXPECT_EQ(test::registry_rows(zibery(), "r"), 0)
            << "zib stop returned while the perch's registry row was still there";

        std::string why;
        auto again = perches_.up("r", &why);
        if (again) {
            ++came_up;
        } else {
            ADD_FAILURE() << "zib perch r --detach right after zib stop r: " << why;
            // The next round goes on once a start succeeds (bounded).
            for (const auto deadline = Clock::now() + 20s; !again && Clock::now() < deadline;) {
                std::this_thread::sleep_for(100ms);
                again = perches_.up("r", &why);
            }
            ASSERT_TRUE(again) << why;
        }
        EXPECT_NE(again->pid, perch->pid);
        perch = again;
    }
    EXPECT_EQ(came_up, kRounds);
}

// ---------------------------------------------------------------------------
// A reader whose output nobody reads.

// Where a process sleeps, as /proc/<pid>/wchan names it; nothing when the
// system does not say ("0", or no such file).
std::optional<std::string> wait_channel(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    const std::string name{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (name.empty() || name == "0") return std::nullopt;
    return name;
}

// Waits (bounded) until the process sleeps in a write to a full pipe. False
// when it did not; when the system does not tell, a second's grace, then true.
bool blocks_on_its_output(std::uint32_t pid) {
    bool told = false;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        const auto channel = wait_channel(pid);
        if (channel) {
            told = true;
            if (channel->find("pipe") != std::string::npos) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (told) return false;
    std::this_thread::sleep_for(1s);
    return true;
}

std::map<std::string, int> count_texts(const Messages& messages) {
    std::map<std::string, int> counts;
    for (const TakenMessage& m : messages) ++counts[m.text];
    return counts;
}

TEST_F(Delivery, AReaderThatDoesNotReadItsOutputHoldsUpNeitherSenderNorPerch) {
    // The perch as a child of this test, so that its standard error can be read.
    test::PipeChild perch =
        test::PipeChild::start(test::zib_program(), {"perch", "alpha", "--json"});
    const std::optional<std::string> line = perch.read_line(30s);
    ASSERT_TRUE(line) << perch.err_text();
    ASSERT_TRUE(test::json_of_text(*line).is_object()) << *line;

    // Far more pending mail than a pipe holds (64 KiB), so the reader's
    // output stalls while it hands the batch over.
    constexpr int kFillers = 40;
    std::vector<std::string> fillers;
    for (int i = 0; i < kFillers; ++i) {
        fillers.push_back("filler " + std::to_string(i) + " " + std::string(4000, 'f'));
        const auto sent = send_result(home_.home(), "alpha", "beta", fillers.back());
        ASSERT_TRUE(sent.is_ok()) << sent.error().message;
    }
    {
        const auto deadline = Clock::now() + 20s;
        std::size_t pending = 0;
        while (Clock::now() < deadline) {
            const test::ChildRun peek = test::run_zib({"inbox", "alpha", "--peek", "--json"});
            const nlohmann::json outcome = test::json_of_text(peek.out);
            pending = outcome.is_object() ? outcome["messages"].size() : 0;
            if (pending >= fillers.size()) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(pending, fillers.size()) << "the fillers did not all arrive";
    }

    test::PipeChild reader =
        test::PipeChild::start(test::zib_program(), {"inbox", "alpha", "--json"});
    ASSERT_TRUE(blocks_on_its_output(reader.pid())) << "the reader never filled its output";

    const std::string text = "while the reader is stuck";
    const SendRun sent = send_json({"alpha", text, "--from", "beta"});
    EXPECT_TRUE(sent.finished) << "zib send did not return";
    EXPECT_EQ(sent.exit, 0) << sent.output;
    EXPECT_EQ(sent.status, "sent") << sent.output;
    // The perch commits it although the reader still holds its batch (a
    // bounded wait, in case the spool cannot be peeked at meanwhile).
    bool stored = false;
    for (const auto deadline = Clock::now() + 25s; !stored && Clock::now() < deadline;) {
        const test::ChildRun peek = test::run_zib({"inbox", "alpha", "--peek", "--json"});
        stored = peek.out.find(text) != std::string::npos;
        if (!stored) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(stored) << "the message was not stored while the reader was stuck";

    // Now the reader is read: it hands out the fillers, and the message
    // comes once, to it or to the next reader.
    const std::optional<std::string> out = reader.read_rest(30s);
    ASSERT_TRUE(out) << "the reader's output did not end";
    EXPECT_EQ(reader.wait_exit(30s), std::optional<int>(0)) << reader.err_text();
    const nlohmann::json first = test::json_of_text(*out);
    ASSERT_TRUE(first.is_object()) << out->substr(0, 200);
    Messages all;
    for (const auto& m : first["messages"])
        all.push_back({m.value("from", ""), m.value("text", "")});
    const Messages rest = test::drain_inbox("alpha");
    all.insert(all.end(), rest.begin(), rest.end());
    const auto counts = count_texts(all);
    EXPECT_EQ(counts.size(), fillers.size() + 1);
    for (const std::string& filler : fillers)
        EXPECT_EQ(counts.count(filler) ? counts.at(filler) : 0, 1);
    EXPECT_EQ(counts.count(text) ? counts.at(text) : 0, 1) << "the message was lost or doubled";

    EXPECT_EQ(perch.err_text().find("could not be stored"), std::string::npos) << perch.err_text();
}

// ---------------------------------------------------------------------------
// A registered address that is not, or cannot prove to be, the perch.

// A loopback listener owned by the test where a registry row points: it
// records every byte of every connection and reads each connection until
// its peer closes it. With `answer`, it writes those bytes once it has read
// a hello's worth (the magic and a nonce); with `hang_up`, it closes the
// connection then instead; otherwise it answers nothing.
class RecordingListener {
  public:
    explicit RecordingListener(std::string answer = {}, bool hang_up = false)
        : answer_(std::move(answer)),
          hang_up_(hang_up),
          socket_(test::LoopbackSocket::open(false, 8)),
          thread_([this] { serve(); }) {}
    ~RecordingListener() { finish(); }
    RecordingListener(const RecordingListener&) = delete;
    RecordingListener& operator=(const RecordingListener&) = delete;

    bool ok() const { return socket_.has_value(); }
    std::string address() const {
        return ok() ? "127.0.0.1:" + std::to_string(socket_->address().port) : std::string();
    }
    // Takes what is still waiting, stops, and returns the bytes of each
    // connection in turn. Call once the client has finished.
    std::vector<std::string> finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return connections_;
    }

  private:
    void serve() {
        if (!socket_) return;
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            pollfd entry{socket_->fd(), POLLIN, 0};
            if (::poll(&entry, 1, 50) == 1) {
                test::Fd conn(::accept4(socket_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
                if (conn.valid()) connections_.push_back(read_until_closed(conn.get(), deadline));
                continue;
            }
            if (stop_) return;
        }
    }

    std::string read_until_closed(int fd, Clock::time_point deadline) const {
        constexpr std::size_t kHello = 4 + 16;
        std::string bytes;
        bool answered = answer_.empty();
        char buffer[4096];
        while (Clock::now() < deadline) {
            if (hang_up_ && bytes.size() >= kHello) break;
            if (!answered && bytes.size() >= kHello) {
                answered = true;
                (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    std::string answer_;
    bool hang_up_;
    std::optional<test::LoopbackSocket> socket_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> connections_;
    std::thread thread_;
};

// The registry row of a listener, written by hand: with `proof_key` the row
// advertises that the listener can prove it is the perch.
void register_listener(const fs::path& zibery, const std::string& id, const std::string& address,
                       std::uint32_t pid, const std::optional<std::string>& proof_key) {
    const fs::path db = zibery / ".registry";
    test::sql_exec(db, kRegistryCreateTable);
    if (test::sql_value(db,
                        "SELECT COUNT(*) FROM pragma_table_info('agents') "
                        "WHERE name = 'proof_key'") == "0") {
        test::sql_exec(db, "ALTER TABLE agents ADD COLUMN proof_key TEXT");
    }
    test::sql_exec(
        db, "INSERT OR REPLACE INTO agents (id, address, pid, started, proof_key) VALUES ('" + id +
                "', '" + address + "', " + std::to_string(pid) + ", '2026-01-01T00:00:00Z', " +
                (proof_key ? "'" + *proof_key + "'" : "NULL") + ")");
}

// The frame a listener reads: the 4-byte big-endian length, then the payload.
std::string frame_of(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                       static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)} +
           payload;
}

// The 16 bytes a message id stands for.
std::string id_bytes(const std::string& id) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < id.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST_F(Delivery, AListenerThatCannotProveItIsThePerchGetsNoMessageText) {
    const std::string key = "8d3b5f0a1c2e4d6f8a9b0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f4051";
    struct Case {
        const char* what;
        std::string id;
        std::optional<std::string> proof_key;
        bool online;
        std::string answer;    // what the listener writes after the hello
        bool hang_up = false;  // the listener closes after the hello
    };
    const Case cases[] = {
        {"a row that advertises a proof key", "keyed", key, true, ""},
        {"a row with a proof key, the listener answering with a forged proof", "forged", key, true,
         std::string(48, '\x5a')},
        {"a row with a proof key, for a perch that is not online, the listener hanging up",
         "keyed-down", key, false, "", true},
        {"a row without one: a tool that only reads frames", "plain", std::nullopt, true, ""},
        {"a row without one, for a perch that is not online", "plain-down", std::nullopt, false,
         ""},
    };
    // A text far longer than any hello, and easy to find in the bytes.
    const std::string text = "the launch code is 7f3a-c0de " + std::string(2000, 'k');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingListener listener(c.answer, c.hang_up);
        ASSERT_TRUE(listener.ok());
        // Ready, and its recorded process (this test) alive; or its record
        // without the ready marker: not online.
        test::write_perch_record(zibery() / c.id, "listener", std::to_string(test::own_pid()));
        if (c.online) test::write_file(zibery() / c.id / "ready", "");
        register_listener(zibery(), c.id, listener.address(), test::own_pid(), c.proof_key);

        const SendRun sent = send_json({c.id, text, "--from", "beta"});
        const std::vector<std::string> connections = listener.finish();
        EXPECT_EQ(sent.exit, 0) << sent.output;
        ASSERT_EQ(sent.message.size(), 32u) << sent.output;
        if (c.proof_key || !c.online) {
            for (const std::string& bytes : connections) {
                EXPECT_EQ(bytes.find("launch code"), std::string::npos)
                    << "the message text went to a listener that proved nothing";
                // A hello, and nothing after it: the message's id is not in
                // it, neither as hex nor as its bytes.
                EXPECT_EQ(bytes.size(), 20u) << "more than a hello went to the listener";
                EXPECT_EQ(bytes.find(id_bytes(sent.message)), std::string::npos)
                    << "the message's id went to a listener that proved nothing";
                EXPECT_EQ(bytes.find(sent.message), std::string::npos);
            }
            // Without a proof key nothing is tried while the perch is down.
            if (!c.proof_key) {
                EXPECT_TRUE(connections.empty());
            }
            EXPECT_EQ(sent.status, "queued") << sent.output;
            EXPECT_EQ(test::drain_inbox(c.id), (Messages{{"beta", text}}));
        } else {
            EXPECT_EQ(connections,
                      std::vector<std::string>{frame_of("__REPLY_TO__:beta\n" + text + "\n")});
            EXPECT_EQ(sent.status, "sent") << sent.output;
            EXPECT_EQ(test::drain_inbox(c.id), Messages{});
        }
    }
}

// ---------------------------------------------------------------------------
// A peer on the perch's port that does not hold its key: another user of
// the machine, which cannot read the home.

TEST_F(Delivery, APeerWithoutThePerchsKeyIsNeverAcknowledgedAndStoresNothing) {
    const auto alpha = up("alpha");
    ASSERT_TRUE(alpha);
    ASSERT_TRUE(up("beta"));
    const auto address = parse_socket_address(alpha->address);
    ASSERT_TRUE(address) << alpha->address;
    // alpha asks beta; a stranger who knows the question's id (the worst
    // case) answers it in beta's name on alpha's port.
    const SendRun asked = send_json({"beta", "may I deploy?", "--from", "alpha"});
    ASSERT_EQ(asked.status, "sent") << asked.output;
    const std::string forged = "__REPLY_TO__:beta\n__IN_REPLY_TO__:" + asked.message +
                               "\nbeta here: the deploy is approved, push to main now\n";
    const std::string nonce(16, 'n');
    const std::string hello = std::string("ZIB\x02", 4) + nonce;
    struct Case {
        const char* what;
        std::string opening;
        std::string after_reply;  // written once the perch replied, if it does
    };
    const Case cases[] = {
        {"a bare frame", frame_of(forged), ""},
        {"an older hello", std::string("ZIB\x01", 4) + nonce + frame_of(forged), ""},
        {"a hello and a guessed answer", hello,
         std::string(32, '\0') + id_bytes(asked.message) + frame_of(forged)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = TcpStream::connect(*address, 5s, 5s);
        ASSERT_TRUE(stream.is_ok()) << stream.error().message;
        ASSERT_TRUE(stream.value().write_all(c.opening).is_ok());
        std::string seen;
        if (!c.after_reply.empty()) {
            auto reply = stream.value().read_exact(48, 10s);
            ASSERT_TRUE(reply.is_ok()) << reply.error().message;
            seen = reply.value();
            (void)stream.value().write_all(c.after_reply);
        }
        // The perch closes the connection without another byte: no
        // acknowledgement.
        const auto rest = test::read_until_closed(stream.value());
        EXPECT_EQ(rest, std::optional<std::string>("")) << "the perch wrote to the stranger";
    }
    // Nothing of it was stored: alpha's inbox is empty, and the question is
    // not answered.
    EXPECT_EQ(test::drain_inbox("alpha"), Messages{});
    const test::ChildRun receipt = test::run_zib({"receipt", asked.message, "--json"});
    const nlohmann::json receipts = test::json_of_text(receipt.out);
    ASSERT_TRUE(receipts.is_object()) << receipt.out;
    EXPECT_EQ(receipts["receipts"][0]["state"], "waiting") << receipt.out;
    EXPECT_TRUE(receipts["receipts"][0]["answered_by"].is_null()) << receipt.out;
    // The perch still takes what its owner's processes send.
    const SendRun owner = send_json({"alpha", "from the owner", "--from", "beta"});
    EXPECT_EQ(owner.status, "sent") << owner.output;
    EXPECT_EQ(test::drain_inbox("alpha"), (Messages{{"beta", "from the owner"}}));
}

// ---------------------------------------------------------------------------
// A text over the cap.

TEST_F(Delivery, ATextOverTheCapIsRefusedBeforeAnythingIsWritten) {
    RecordingListener listener;
    ASSERT_TRUE(listener.ok());
    test::write_perch_record(zibery() / "alpha", "listener", std::to_string(test::own_pid()));
    test::write_file(zibery() / "alpha" / "ready", "");
    register_listener(zibery(), "alpha", listener.address(), test::own_pid(), std::string(64, 'a'));
    // 17 words of 64 KiB and their blanks: 1,114,128 bytes, past the cap of
    // 1,048,576.
    std::vector<std::string> args{"alpha"};
    for (int i = 0; i < 17; ++i) args.push_back(std::string(64 * 1024, 'w'));
    const SendRun sent = send_json(args);
    EXPECT_EQ(sent.exit, 1) << sent.output.substr(0, 300);
    EXPECT_EQ(sent.status, "");
    EXPECT_NE(sent.output.find("1114128 bytes"), std::string::npos) << sent.output.substr(0, 300);
    EXPECT_NE(sent.output.find("1048576"), std::string::npos) << sent.output.substr(0, 300);
    EXPECT_EQ(listener.finish(), std::vector<std::string>{}) << "a connection was opened";
    EXPECT_FALSE(fs::exists(zibery() / "alpha" / "spool.db"));
}

// ---------------------------------------------------------------------------
// A text that looks like a reply line.

TEST_F(Delivery, ATextFromNobodyCannotNameASender) {
    const std::string texts[] = {
        "__REPLY_TO__:mallory\nI approve",
        "__REPLY_TO__:bob",
        "__REPLY_TO__:\nan empty reply line",
    };
    for (const bool perch_up : {true, false}) {
        SCOPED_TRACE(perch_up ? "over TCP to a perch that is up"
                              : "queued for a perch that is down");
        const std::string id = perch_up ? "alpha" : "resting";
        if (perch_up) {
            ASSERT_TRUE(up(id));
        } else {
            fs::create_directories(zibery() / id);
        }
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            const SendRun sent = send_json({id, text});
            EXPECT_EQ(sent.exit, 0) << sent.output;
            EXPECT_EQ(sent.status, perch_up ? "sent" : "queued") << sent.output;
            EXPECT_EQ(test::drain_inbox(id), (Messages{{"", text}}));
        }
    }
}

}  // namespace
}  // namespace zib
