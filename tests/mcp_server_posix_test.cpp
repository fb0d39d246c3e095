// zib mcp ends on a signal as at the end of its input: exit status 0, its
// perch taken down, nothing but complete messages on standard output, even
// while a tool call is waiting, and also once its perch was stopped by its
// poison marker while the server serves on.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/json_strict.h"
#include "home/perch_path.h"
#include "support/pipe_child.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::PipeChild;

constexpr std::chrono::seconds kWait{30};

TEST(McpServerSignals, EachStopSignalEndsTheServerAndTakesItsPerchDown) {
    for (const bool poisoned : {false, true}) {
        for (const int stop_signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(::strsignal(stop_signal) +
                         std::string(poisoned ? ", perch poisoned" : ""));
            test::TempHome home;
            const std::string id = "mcp-signal";
            PipeChild server =
                PipeChild::start(test::zib_program(), {"mcp", "--id", id}, {{"ZIB", std::nullopt}});
            ASSERT_TRUE(server.write(
                R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n"));
            ASSERT_TRUE(server.read_line(kWait)) << server.err_text();
            ASSERT_TRUE(fs::exists(perch_ready_path(home.home(), id)));
            // A call that would wait ten minutes, then a ping answered after it
            // (the wait runs beside the reading).
            ASSERT_TRUE(server.write(
                R"({"jsonrpc":"2.0","id":"wait","method":"tools/call","params":{"name":"inbox","arguments":{"wait_seconds":600}}})"
                "\n"
                R"({"jsonrpc":"2.0","id":"ping","method":"ping"})"
                "\n"));
            const std::optional<std::string> pong = server.read_line(kWait);
            ASSERT_TRUE(pong);
            EXPECT_EQ(JsonValue::parse(*pong),
                      JsonValue::parse(R"({"jsonrpc":"2.0","id":"ping","result":{}})"));

            if (poisoned) {
                const fs::path ready = perch_ready_path(home.home(), id);
                std::ofstream(ready.parent_path() / "poison").put('\n');
                const auto deadline = std::chrono::steady_clock::now() + kWait;
                while (fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ASSERT_FALSE(fs::exists(ready)) << "the poisoned perch did not stop";
                // Serving on without it.
                ASSERT_TRUE(server.write(R"({"jsonrpc":"2.0","id":"ping2","method":"ping"})"
                                         "\n"));
                const std::optional<std::string> pong2 = server.read_line(kWait);
                ASSERT_TRUE(pong2) << server.err_text();
            }
            ASSERT_EQ(::kill(static_cast<pid_t>(server.pid()), stop_signal), 0);
            EXPECT_EQ(server.wait_exit(kWait), std::optional<int>(0)) << server.err_text();
            EXPECT_FALSE(fs::exists(perch_ready_path(home.home(), id)));
            const std::optional<std::string> rest = server.read_rest(kWait);
            ASSERT_TRUE(rest);
            EXPECT_TRUE(rest->empty() || rest->back() == '\n') << *rest;
            for (const std::string& line : test::lines_of(*rest)) {
                auto message = parse_json(line);
                EXPECT_TRUE(message && message.value().is_object() &&
                            message.value().value("jsonrpc", "") == "2.0")
                    << line;
            }
        }
    }
}

}  // namespace
}  // namespace zib
