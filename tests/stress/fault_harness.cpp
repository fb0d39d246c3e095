// The fault harness: eight senders give numbered messages to two perches
// while a chaos thread, at random moments, kills them (SIGKILL), terminates
// them (SIGTERM), stops them (`zib stop`), poisons them, freezes them
// (SIGSTOP, then SIGCONT or SIGKILL) and brings them up again, and two
// readers take the mail with `zib inbox <id> --wait 1 --json`. The senders
// are `zib send` processes, send_result on threads of this process and a
// `zib mcp` session. Once the senders are done, the chaos has stopped and
// the mail is drained, every message whose sender was told "sent" or
// "queued" must have been handed out exactly once, no message twice, and
// nothing that nobody sent; a message whose send failed at most once.
//
// ZIB_FAULT_SEED replays a run's random choices (the seed is printed first);
// ZIB_FAULT_MESSAGES (per sender) and ZIB_FAULT_FAULTS size a run. The last
// line printed sums it up: sends by outcome, messages handed out, faults by
// kind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "commands/outcomes.h"
#include "commands/send.h"
#include "support/perch_processes_posix.h"
#include "support/pipe_child.h"
#include "support/posix_fixtures.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kSenders = 8;
constexpr int kDefaultPerSender = 50;
constexpr int kDefaultFaults = 20;
// No loop of the harness runs past this, whatever happens.
constexpr auto kHardLimit = 10min;
const std::array<std::string, 2> kTargets{"t0", "t1"};

// ---------------------------------------------------------------------------
// The size and seed of a run.

struct Config {
    std::uint32_t seed = 0;
    int per_sender = kDefaultPerSender;
    int faults = kDefaultFaults;
};

// The variable as a whole decimal number; `fallback` when it is unset or
// empty, nothing when it is set to anything else.
std::optional<unsigned long> env_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-') return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------
// What the senders were told.

enum class Via { Cli, Thread, Mcp };

const char* via_name(Via via) {
    switch (via) {
        case Via::Cli:
            return "zib send";
        case Via::Thread:
            return "send_result";
        case Via::Mcp:
            return "zib mcp";
    }
    return "?";
}

// Lanes 0-3 run `zib send`, 4-6 call send_result, 7 talks to `zib mcp`.
Via via_of(int lane) {
    return lane < 4 ? Via::Cli : lane < 7 ? Via::Thread : Via::Mcp;
}

std::string sender_id(int lane) {
    return "s" + std::to_string(lane);
}

std::string message_text(int lane, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "s%d-m%04d", lane, i);
    return text;
}

enum class Reported { Sent, Queued, Failed };

Reported reported_from(const std::string& status) {
    if (status == "sent") return Reported::Sent;
    if (status == "queued") return Reported::Queued;
    return Reported::Failed;
}

const char* reported_name(Reported r) {
    switch (r) {
        case Reported::Sent:
            return "sent";
        case Reported::Queued:
            return "queued";
        case Reported::Failed:
            return "failed";
    }
    return "?";
}

struct Attempt {
    std::string text;
    std::string sender;
    std::string target;
    Via via = Via::Cli;
    Reported reported = Reported::Failed;
    std::string detail;  // why it failed
    long began_ms = 0;   // since the run began
    long ended_ms = 0;
};

std::string describe(const Attempt& a) {
    std::string d = a.text + " (" + via_name(a.via) + ", " + reported_name(a.reported) + " to " +
                    a.target + ", +" + std::to_string(a.began_ms) + ".." +
                    std::to_string(a.ended_ms) + " ms)";
    if (!a.detail.empty()) d += ": " + a.detail;
    return d;
}

// Problems found on the way (a reader that failed, a perch that would not
// end), kept for the end of the test.
class Problems {
  public:
    void add(std::string text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        if (first_.size() < 20) first_.push_back(std::move(text));
    }
    std::size_t count() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::string text() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& p : first_) all += "\n  " + p;
        return all;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> first_;
    std::size_t count_ = 0;
};

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---------------------------------------------------------------------------
// A `zib mcp` session that sends through its "send" tool.

class McpSender {
  public:
    explicit McpSender(const std::string& id)
        : child_(test::PipeChild::start(test::zib_program(), {"mcp", "--id", id},
                                        {{"ZIB", std::nullopt}})) {}

    // initialize, then notifications/initialized; false with the reason in
    // `why` when the server did not answer.
    bool open(std::string& why) {
        const Json answer =
            call("initialize", {{"protocolVersion", "2025-06-18"},
                                {"capabilities", Json::object()},
                                {"clientInfo", {{"name", "fault-harness"}, {"version", "1"}}}});
        if (!answer.contains("result")) {
            why = answer.dump();
            return false;
        }
        if (!child_.write(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() +
                          "\n")) {
            why = "the server stopped reading: " + child_.err_text();
            return false;
        }
        return true;
    }

    // The status the tool reported, with the answer in `detail`.
    std::string send(const std::string& to, const std::string& text, std::string& detail) {
        const Json answer =
            call("tools/call", {{"name", "send"}, {"arguments", {{"to", to}, {"text", text}}}});
        const Json::json_pointer status_at("/result/structuredContent/status");
        const bool error = answer.contains("result") && answer["result"].is_object() &&
                           answer["result"].value("isError", false);
        if (!error && answer.contains(status_at) && answer[status_at].is_string()) {
            return answer[status_at].get<std::string>();
        }
        detail = answer.dump();
        return "";
    }

    // The end of its input ends the session; its exit code.
    std::optional<int> close() {
        child_.close_stdin();
        return child_.wait_exit(30s);
    }

  private:
    // One request; its response (notifications in between are passed
    // over), or {"error": why} when none came within a minute.
    Json call(const std::string& method, const Json& params) {
        const int id = ++last_id_;
        const Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
        if (!child_.write(request.dump() + "\n", 30s)) {
            return Json{{"error", "the server stopped reading: " + child_.err_text()}};
        }
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const std::optional<std::string> line = child_.read_line(left);
            if (!line) break;
            const Json message = test::json_of_text(*line);
            if (message.is_object() && message.contains("id") && message["id"] == id) {
                return message;
            }
        }
        return Json{{"error", "no answer to " + method + "; standard error: " + child_.err_text()}};
    }

    test::PipeChild child_;
    int last_id_ = 0;
};

// ---------------------------------------------------------------------------
// The senders.

// One lane: `count` messages, alternating between the two perches, with a
// short random pause before each so that the lanes interleave.
std::vector<Attempt> run_lane(const Home& home, int lane, int count, std::uint32_t seed,
                              Clock::time_point start, const std::atomic<bool>& abandon,
                              Problems& problems) {
    const Via via = via_of(lane);
    const std::string sender = sender_id(lane);
    std::mt19937 pace(seed + static_cast<std::uint32_t>(lane) + 1);
    std::optional<McpSender> mcp;
    std::string mcp_down;
    if (via == Via::Mcp) {
        mcp.emplace(sender);
        if (!mcp->open(mcp_down)) problems.add("zib mcp did not initialize: " + mcp_down);
    }
    std::vector<Attempt> attempts;
    const auto hard_deadline = Clock::now() + kHardLimit;
    for (int i = 0; i < count && !abandon && Clock::now() < hard_deadline; ++i) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 160)(pace)));
        Attempt a;
        a.text = message_text(lane, i);
        a.sender = sender;
        a.target = kTargets[static_cast<std::size_t>((lane + i) % 2)];
        a.via = via;
        a.began_ms = ms_since(start);
        std::string status;
        switch (via) {
            case Via::Cli: {
                const test::ChildRun run =
                    test::run_zib({"send", a.target, a.text, "--from", sender, "--json"}, 60s);
                const Json outcome = test::json_of_text(run.out);
                if (outcome.is_object()) status = outcome.value("status", "");
                if (run.status != 0 || reported_from(status) == Reported::Failed) {
                    status.clear();
                    a.detail = "exit " + std::to_string(run.status) + ": " + run.out + run.err;
                }
                break;
            }
            case Via::Thread: {
                const auto sent = send_result(home, a.target, sender, a.text);
                if (sent.is_err()) {
                    a.detail = sent.error().message;
                } else {
                    status = wire_name(sent.value().status);
                }
                break;
            }
            case Via::Mcp:
                if (mcp_down.empty()) {
                    status = mcp->send(a.target, a.text, a.detail);
                } else {
                    a.detail = "the session did not initialize";
                }
                break;
        }
        a.reported = reported_from(status);
        if (a.reported == Reported::Failed && a.detail.empty()) a.detail = "status " + status;
        a.ended_ms = ms_since(start);
        attempts.push_back(std::move(a));
    }
    if (mcp) {
        const std::optional<int> code = mcp->close();
        if (code != std::optional<int>(0)) {
            problems.add("zib mcp --id " + sender + " ended with " +
                         (code ? std::to_string(*code) : std::string("nothing (still running)")));
        }
    }
    return attempts;
}

// ---------------------------------------------------------------------------
// The readers: every message handed out, by its text.

struct Take {
    std::string from;
    std::string reader;
};

class Ledger {
  public:
    void add(const std::vector<test::TakenMessage>& taken, const std::string& reader) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const test::TakenMessage& m : taken) by_text_[m.text].push_back({m.from, reader});
    }
    // Call only once the readers are done.
    const std::map<std::string, std::vector<Take>>& by_text() const { return by_text_; }

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Take>> by_text_;
};

void run_reader(int r, Ledger& ledger, Problems& problems, const std::atomic<bool>& done) {
    const std::string reader = "reader " + std::to_string(r);
    const auto hard_deadline = Clock::now() + kHardLimit;
    for (std::size_t k = 0; !done && Clock::now() < hard_deadline; ++k) {
        // The two readers race for each perch's mail.
        const std::string& id = kTargets[(static_cast<std::size_t>(r) + k) % 2];
        std::string why;
        const auto taken = test::inbox_once(id, 1, &why);
        if (!taken) {
            problems.add(reader + ": zib inbox " + id + ": " + why);
            std::this_thread::sleep_for(100ms);
            continue;
        }
        ledger.add(*taken, reader);
    }
}

// ---------------------------------------------------------------------------
// The chaos.

enum class Fault { Kill, Term, Stop, Poison, Freeze, FreezeKill, Restart, Count };

constexpr std::array<const char*, static_cast<std::size_t>(Fault::Count)> kFaultNames{
    "sigkill", "sigterm", "stop", "poison", "sigstop", "sigstop+kill", "restart"};

// A process stopped with SIGSTOP for the object's lifetime.
class Frozen {
  public:
    explicit Frozen(std::uint32_t pid) : pid_(static_cast<pid_t>(pid)) { ::kill(pid_, SIGSTOP); }
    ~Frozen() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    // Kills the stopped process instead of letting it go on.
    void kill() {
        ::kill(pid_, SIGKILL);
        pid_ = -1;
    }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

  private:
    pid_t pid_;
};

struct Target {
    std::string id;
    std::optional<std::uint32_t> pid;       // while up
    std::optional<std::uint32_t> last_pid;  // the process of its last run, once it ended
};

class Chaos {
  public:
    Chaos(test::PerchProcesses& perches, fs::path zibery, std::uint32_t seed,
          Clock::time_point start, Problems& problems)
        : perches_(perches),
          zibery_(std::move(zibery)),
          random_(seed),
          start_(start),
          problems_(problems) {
        for (const std::string& id : kTargets) targets_.push_back({id, std::nullopt, std::nullopt});
    }

    bool bring_up(Target& t) {
        std::string why;
        const auto up = perches_.up(t.id, &why);
        if (!up) {
            problems_.add("zib perch " + t.id + " --detach did not come up: " + why);
            return false;
        }
        t.pid = up->pid;
        return true;
    }

    bool bring_all_up() {
        bool all = true;
        for (Target& t : targets_) all = bring_up(t) && all;
        return all;
    }

    // Faults at random moments until `faults` were made or the senders are done.
    void run(int faults, const std::atomic<bool>& senders_done) {
        const auto hard_deadline = Clock::now() + kHardLimit;
        for (int made = 0; made < faults && !senders_done && Clock::now() < hard_deadline;) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(random_)));
            const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, 1)(random_);
            Target* chosen = nullptr;
            for (std::size_t i = 0; i < targets_.size() && !chosen; ++i) {
                Target& t = targets_[(pick + i) % targets_.size()];
                if (t.pid && test::has_ended(*t.pid)) {
                    problems_.add(t.id + " (pid " + std::to_string(*t.pid) + ") ended by itself");
                    t.last_pid = t.pid;
                    t.pid.reset();
                }
                if (t.pid || !reaping(t)) chosen = &t;
            }
            if (!chosen) continue;  // both wait to be reaped: no fault this time
            Target& t = *chosen;
            const Fault fault = t.pid ? static_cast<Fault>(std::uniform_int_distribution<int>(
                                            0, static_cast<int>(Fault::Restart) - 1)(random_))
                                      : Fault::Restart;
            strike(t, fault);
            ++made;
        }
    }

    // The perches end up or down as the seed says.
    void settle() {
        for (Target& t : targets_) {
            if (t.pid || !std::bernoulli_distribution(0.5)(random_)) continue;
            for (const auto deadline = Clock::now() + 10s; reaping(t) && Clock::now() < deadline;) {
                std::this_thread::sleep_for(20ms);
            }
            (void)bring_up(t);
        }
    }

    int made() const {
        int n = 0;
        for (const int c : counts_) n += c;
        return n;
    }
    std::string counts_text() const {
        std::string text;
        for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
            text += std::string(i ? ", " : "") + kFaultNames[i] + " " + std::to_string(counts_[i]);
        }
        return text;
    }
    std::string log_text() const {
        std::string text;
        for (const std::string& line : log_) text += "\n  " + line;
        return text;
    }
    std::string final_state() const {
        std::string text;
        for (const Target& t : targets_) text += " " + t.id + (t.pid ? " up" : " down");
        return text;
    }

  private:
    void strike(Target& t, Fault fault) {
        ++counts_[static_cast<std::size_t>(fault)];
        log_.push_back("+" + std::to_string(ms_since(start_)) + " ms " +
                       kFaultNames[static_cast<std::size_t>(fault)] + " " + t.id +
                       (t.pid ? " (pid " + std::to_string(*t.pid) + ")" : std::string()));
        if (fault == Fault::Restart) {
            (void)bring_up(t);
            return;
        }
        const std::uint32_t pid = *t.pid;
        switch (fault) {
            case Fault::Kill:
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                await_end(t, "SIGKILL");
                break;
            case Fault::Term:
                ::kill(static_cast<pid_t>(pid), SIGTERM);
                await_end(t, "SIGTERM");
                break;
            case Fault::Stop: {
                const test::ChildRun run = test::run_zib({"stop", t.id, "--json"}, 60s);
                if (run.status != 0) {
                    problems_.add("zib stop " + t.id + ": exit " + std::to_string(run.status) +
                                  ": " + run.out + run.err);
                } else if (!test::has_ended(pid)) {
                    problems_.add("zib stop " + t.id + " returned while its perch (pid " +
                                  std::to_string(pid) + ") still ran");
                }
                await_end(t, "zib stop");
                break;
            }
            case Fault::Poison:
                test::write_file(zibery_ / t.id / "poison", "");
                await_end(t, "the poison marker");
                break;
            case Fault::Freeze: {
                const Frozen frozen(pid);
                pause(50, 600);
                break;
            }
            case Fault::FreezeKill: {
                Frozen frozen(pid);
                pause(50, 600);
                frozen.kill();
                await_end(t, "SIGKILL while stopped");
                break;
            }
            case Fault::Restart:
            case Fault::Count:
                break;
        }
    }

    // True while the process of the perch's last run has ended but is not
    // reaped yet: it still counts as running, so a restart would be refused
    // for a reason that is not the perch's (the system's first process
    // reaps a detached perch in its own time).
    static bool reaping(const Target& t) { return t.last_pid && is_pid_alive(*t.last_pid); }

    void pause(int min_ms, int max_ms) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(min_ms, max_ms)(random_)));
    }

    // The perch must end after what was done to it; one that does not is a
    // problem, and is killed.
    void await_end(Target& t, const char* after) {
        const std::uint32_t pid = *t.pid;
        t.pid.reset();
        if (!test::ends_within(pid, 15s)) {
            problems_.add(t.id + " (pid " + std::to_string(pid) + ") still ran 15 s after " +
                          after);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            (void)test::ends_within(pid, 5s);
        }
        for (const auto deadline = Clock::now() + 5s;
             !test::reap_if_child(pid) && Clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
        }
        t.last_pid = pid;
    }

    test::PerchProcesses& perches_;
    fs::path zibery_;
    std::mt19937 random_;
    Clock::time_point start_;
    Problems& problems_;
    std::vector<Target> targets_;
    std::array<int, kFaultNames.size()> counts_{};
    std::vector<std::string> log_;
};

// Threads joined when the object goes, after `abandon` was raised (on a
// failure path; the normal path joins them first).
class Threads {
  public:
    explicit Threads(std::atomic<bool>& abandon) : abandon_(abandon) {}
    ~Threads() {
        abandon_ = true;
        join();
    }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    void start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
    void join() {
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

  private:
    std::atomic<bool>& abandon_;
    std::vector<std::thread> threads_;
};

// Runs the body, turning an exception into a problem.
std::function<void()> guarded(std::string name, Problems& problems, std::function<void()> body) {
    return [name = std::move(name), &problems, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            problems.add(name + ": " + e.what());
        }
    };
}

template <class List>
std::string first_of(const List& list, std::size_t n = 10) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < n; ++i) text += "\n  " + list[i];
    if (list.size() > n) text += "\n  ...";
    return text;
}

TEST(FaultHarness, EveryMessageReportedSentOrQueuedIsHandedOutExactlyOnce) {
    Config config;
    {
        const auto per_sender = env_number("ZIB_FAULT_MESSAGES", kDefaultPerSender);
        const auto faults = env_number("ZIB_FAULT_FAULTS", kDefaultFaults);
        const auto seed = env_number("ZIB_FAULT_SEED", std::random_device{}());
        ASSERT_TRUE(per_sender && *per_sender > 0 && *per_sender <= 10000)
            << "ZIB_FAULT_MESSAGES must be a number of messages per sender, 1 to 10000";
        ASSERT_TRUE(faults && *faults <= 100000) << "ZIB_FAULT_FAULTS must be a number";
        ASSERT_TRUE(seed && *seed <= 0xFFFFFFFFul) << "ZIB_FAULT_SEED must be a 32-bit number";
        config = {static_cast<std::uint32_t>(*seed), static_cast<int>(*per_sender),
                  static_cast<int>(*faults)};
    }
    std::cout << "ZIB_FAULT_SEED=" << config.seed << " ZIB_FAULT_MESSAGES=" << config.per_sender
              << " ZIB_FAULT_FAULTS=" << config.faults << std::endl;
    RecordProperty("seed", std::to_string(config.seed));
    SCOPED_TRACE("ZIB_FAULT_SEED=" + std::to_string(config.seed));

    test::TempHome home;
    const test::ScopedEnv no_sender("ZIB", std::nullopt);
    const test::AdoptedPerches adopted;
    // Declared after the home: every perch is killed before the home goes.
    test::PerchProcesses perches;
    Problems problems;
    const auto start = Clock::now();
    Chaos chaos(perches, home.zibery(), config.seed, start, problems);
    ASSERT_TRUE(chaos.bring_all_up()) << problems.text();

    Ledger ledger;
    std::vector<std::vector<Attempt>> attempts(kSenders);
    std::atomic<bool> abandon{false};
    std::atomic<bool> senders_done{false};
    std::atomic<bool> readers_done{false};
    {
        // On a failure path the groups end in reverse: senders, chaos, readers.
        Threads readers(readers_done);
        Threads chaos_thread(senders_done);
        Threads senders(abandon);
        for (int r = 0; r < 2; ++r) {
            readers.start(guarded("reader " + std::to_string(r), problems,
                                  [&, r] { run_reader(r, ledger, problems, readers_done); }));
        }
        chaos_thread.start(
            guarded("chaos", problems, [&] { chaos.run(config.faults, senders_done); }));
        for (int lane = 0; lane < kSenders; ++lane) {
            senders.start(guarded(sender_id(lane), problems, [&, lane] {
                attempts[static_cast<std::size_t>(lane)] = run_lane(
                    home.home(), lane, config.per_sender, config.seed, start, abandon, problems);
            }));
        }
        senders.join();
        senders_done = true;
        chaos_thread.join();
        chaos.settle();
        readers_done = true;
        readers.join();
    }
    // Whatever is left is taken now; a perch that is up may still be
    // committing what it had accepted, so the last round waits a second.
    for (const std::string& id : kTargets) {
        for (int round = 0; round < 30; ++round) {
            std::string why;
            const auto taken = test::inbox_once(id, 1, &why);
            if (!taken) {
                problems.add("drain: zib inbox " + id + ": " + why);
                break;
            }
            if (taken->empty()) break;
            ledger.add(*taken, "drain");
        }
    }
    const long elapsed_ms = ms_since(start);

    // The accounts.
    std::map<std::string, const Attempt*> sent_texts;
    int sent = 0, queued = 0, failed = 0, failed_handed_out = 0;
    std::vector<std::string> lost, doubled, unknown, wrong_sender;
    std::size_t handed_out = 0;
    for (const auto& lane : attempts) {
        for (const Attempt& a : lane) sent_texts[a.text] = &a;
    }
    for (const auto& [text, takes] : ledger.by_text()) {
        handed_out += takes.size();
        const auto it = sent_texts.find(text);
        if (it == sent_texts.end()) {
            unknown.push_back("\"" + text + "\" from \"" + takes[0].from + "\"");
            continue;
        }
        if (takes.size() > 1) {
            std::string who;
            for (const Take& t : takes) who += " " + t.reader;
            doubled.push_back(describe(*it->second) + " handed out " +
                              std::to_string(takes.size()) + " times, to" + who);
        }
        for (const Take& t : takes) {
            if (t.from != it->second->sender) {
                wrong_sender.push_back(describe(*it->second) + " handed out from \"" + t.from +
                                       "\"");
            }
        }
    }
    for (const auto& [text, a] : sent_texts) {
        const auto it = ledger.by_text().find(text);
        const std::size_t times = it == ledger.by_text().end() ? 0 : it->second.size();
        switch (a->reported) {
            case Reported::Sent:
                ++sent;
                break;
            case Reported::Queued:
                ++queued;
                break;
            case Reported::Failed:
                ++failed;
                if (times > 0) ++failed_handed_out;
                break;
        }
        if (a->reported != Reported::Failed && times == 0) lost.push_back(describe(*a));
    }
    std::vector<std::string> failures;
    for (const auto& lane : attempts) {
        for (const Attempt& a : lane) {
            if (a.reported == Reported::Failed) failures.push_back(describe(a));
        }
    }

    std::cout << "fault harness: seed " << config.seed << ", " << sent_texts.size()
              << " messages: " << sent << " sent, " << queued << " queued, " << failed
              << " failed (" << failed_handed_out << " of them handed out); " << handed_out
              << " handed out; " << lost.size() << " lost, " << doubled.size() << " doubled, "
              << unknown.size() << " never sent; " << chaos.made() << " of " << config.faults
              << " faults: " << chaos.counts_text() << ";" << chaos.final_state() << " at the end; "
              << problems.count() << " problems; " << elapsed_ms << " ms" << std::endl;
    RecordProperty("sent", sent);
    RecordProperty("queued", queued);
    RecordProperty("failed", failed);
    RecordProperty("handed_out", static_cast<int>(handed_out));
    RecordProperty("lost", static_cast<int>(lost.size()));
    RecordProperty("doubled", static_cast<int>(doubled.size()));

    EXPECT_EQ(sent_texts.size(), static_cast<std::size_t>(kSenders * config.per_sender))
        << "not every sender finished";
    EXPECT_TRUE(lost.empty()) << lost.size()
                              << " messages reported sent or queued were never handed out:"
                              << first_of(lost) << "\nfaults:" << chaos.log_text();
    EXPECT_TRUE(doubled.empty()) << doubled.size()
                                 << " messages handed out more than once:" << first_of(doubled)
                                 << "\nfaults:" << chaos.log_text();
    EXPECT_TRUE(unknown.empty()) << unknown.size()
                                 << " messages handed out that nobody sent:" << first_of(unknown);
    EXPECT_TRUE(wrong_sender.empty())
        << wrong_sender.size()
        << " messages handed out with another sender:" << first_of(wrong_sender);
    EXPECT_EQ(problems.count(), 0u) << problems.text();
    if (!failures.empty()) {
        std::cout << failures.size() << " sends failed:" << first_of(failures, 5) << std::endl;
    }
}

}  // namespace
}  // namespace zib
