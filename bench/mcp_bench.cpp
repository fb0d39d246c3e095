// A tools/call of `zib mcp` against the same command run in this process,
// in one temporary home:
//
// - BM_McpSend: a tools/call of send written to a `zib mcp` child's
//   standard input and its response read back, paired with send_result in
//   this process; both to a perch that is not up, so both append to its
//   spool.
// - BM_McpList: the same with list over a home of 20 perches.
// - BM_McpSendStateless, BM_McpListStateless: the same calls to a server
//   that had no handshake, each request naming the stateless revision and
//   the client's capabilities in its "_meta".
//
// - BM_McpSendBesideWaits: BM_McpSend with 300 inbox calls of the server
//   waiting (parked) the whole time.
//
// - BM_McpIdleCost: a server that was initialized and subscribed to its
//   inbox, left alone for 10 s: the voluntary context switches of all its
//   threads in that time (every wake-up is one) and its RssAnon. Counters
//   only; the time column means nothing. BM_McpIdleCostWithWaits: the same
//   with 300 inbox calls waiting (for ten minutes each) all along.
//
// The goal is a call within 1.2 times the in-process time plus 1 ms: the
// counter "goal_ms" is that bound for the baseline measured, beside the
// behaviour's time. Both sides run in turns as paired.h does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "commands/list.h"
#include "commands/send.h"
#include "home/spool.h"
#include "paired.h"
#include "support/pipe_child.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kResponseTimeout = 30s;

// How the calls name their protocol revision.
enum class Revision {
    Handshake,  // 2025-06-18, begun with initialize
    Stateless,  // 2026-07-28, in each request's "_meta"
};

// A `zib mcp` child for the bench's home, initialized when its calls go
// with a handshake.
class Server {
  public:
    explicit Server(Revision revision = Revision::Handshake)
        : child_(zib::test::PipeChild::start(zib::test::zib_program(),
                                             {"mcp", "--id", "bench-self"})) {
        if (revision == Revision::Stateless) return;
        (void)call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                   R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                   R"("clientInfo":{"name":"bench","version":"1"}}})");
        child_.write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    }

    // Writes one request and returns the next line of output.
    std::optional<std::string> call(const std::string& request) {
        if (!child_.write(request + "\n")) return std::nullopt;
        return child_.read_line(kResponseTimeout);
    }

    // Calls that wait (for mail to the server's perch, which none sends),
    // answered by nothing before the server ends; a ping after them is
    // answered once they are read.
    void start_waits(int count) {
        for (int i = 0; i < count; ++i) {
            (void)child_.write(R"({"jsonrpc":"2.0","id":"wait-)" + std::to_string(i) +
                               R"(","method":"tools/call","params":{"name":"inbox",)"
                               R"("arguments":{"wait_seconds":600}}})"
                               "\n");
        }
        (void)call(R"({"jsonrpc":"2.0","id":"waits-read","method":"ping"})");
    }

    std::uint32_t pid() const { return child_.pid(); }

  private:
    zib::test::PipeChild child_;
};

// A number field of a /proc status file ("RssAnon:  608 kB"); -1 without it.
long long status_field(const fs::path& status, const std::string& name) {
    std::ifstream in(status);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find("\n" + name + ":");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

// Voluntary context switches of every thread of the process.
long long voluntary_switches(std::uint32_t pid) {
    long long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        total += status_field(task.path() / "status", "voluntary_ctxt_switches");
    }
    return total;
}

std::string tool_call(const char* name, const std::string& arguments,
                      Revision revision = Revision::Handshake) {
    const std::string meta =
        revision == Revision::Stateless
            ? R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
              R"("io.modelcontextprotocol/clientCapabilities":{}})"
            : "";
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
           name + R"(","arguments":)" + arguments + meta + "}}";
}

void call_or_skip(benchmark::State& state, Server& server, const std::string& request) {
    const auto response = server.call(request);
    if (!response || response->find("\"isError\":false") == std::string::npos) {
        state.SkipWithError(response ? response->c_str() : "no response");
    }
}

void report_goal(benchmark::State& state) {
    state.counters["goal_ms"] = state.counters["baseline_ms"] * 1.2 + 1.0;
}

// Calls that wait beside the measured ones.
constexpr int kWaits = 300;

void mcp_send(benchmark::State& state, Revision revision, int waits = 0) {
    const zib::test::TempHome home;
    zib::test::write_perch_record(home.zibery() / "idle", "listener", "1");
    (void)zib::spool_pending_count(home.home(), "idle");  // the spool and its table exist
    Server server(revision);
    server.start_waits(waits);
    const std::string request =
        tool_call("send", R"({"to":"idle","text":"the build is green"})", revision);
    zib::bench::run_paired(
        state, [&] { call_or_skip(state, server, request); },
        [&] {
            auto sent = zib::send_result(home.home(), "idle", "bench-self", "the build is green");
            benchmark::DoNotOptimize(sent);
        });
    report_goal(state);
}

void mcp_list(benchmark::State& state, Revision revision) {
    const zib::test::TempHome home;
    for (int i = 0; i < 20; ++i) {
        zib::test::write_perch_record(home.zibery() / ("perch-" + std::to_string(i)),
                                      i % 2 == 0 ? "listener" : "live", "1");
    }
    Server server(revision);
    const std::string request = tool_call("list", "{}", revision);
    zib::bench::run_paired(
        state, [&] { call_or_skip(state, server, request); },
        [&] { benchmark::DoNotOptimize(zib::list_result(home.home(), false, false, false)); });
    report_goal(state);
}

void BM_McpSend(benchmark::State& state) {
    mcp_send(state, Revision::Handshake);
}
BENCHMARK(BM_McpSend)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_McpSendStateless(benchmark::State& state) {
    mcp_send(state, Revision::Stateless);
}
BENCHMARK(BM_McpSendStateless)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_McpSendBesideWaits(benchmark::State& state) {
    mcp_send(state, Revision::Handshake, kWaits);
}
BENCHMARK(BM_McpSendBesideWaits)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_McpList(benchmark::State& state) {
    mcp_list(state, Revision::Handshake);
}
BENCHMARK(BM_McpList)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_McpListStateless(benchmark::State& state) {
    mcp_list(state, Revision::Stateless);
}
BENCHMARK(BM_McpListStateless)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void mcp_idle_cost(benchmark::State& state, int waits) {
    const zib::test::TempHome home;
    Server server;
    (void)server.call(
        R"({"jsonrpc":"2.0","id":2,"method":"resources/subscribe","params":{"uri":"zib://inbox"}})");
    server.start_waits(waits);
    std::this_thread::sleep_for(1s);
    for (auto _ : state) {
        const long long before = voluntary_switches(server.pid());
        std::this_thread::sleep_for(10s);
        state.counters["idle_wakeups_10s"] =
            static_cast<double>(voluntary_switches(server.pid()) - before);
    }
    state.counters["rss_anon_kib"] = static_cast<double>(
        status_field("/proc/" + std::to_string(server.pid()) + "/status", "RssAnon"));
}

void BM_McpIdleCost(benchmark::State& state) {
    mcp_idle_cost(state, 0);
}
BENCHMARK(BM_McpIdleCost)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpIdleCostWithWaits(benchmark::State& state) {
    mcp_idle_cost(state, kWaits);
}
BENCHMARK(BM_McpIdleCostWithWaits)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
