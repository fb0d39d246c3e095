#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/process.h"
#include "home/layout.h"
#include "home/registry.h"
#include "support/posix_fixtures.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

TEST(RegistryPosix, PruneDeletesTheDeadListenerAndKeepsTheLiveOne) {
    test::TempHome home;
    const auto dir = zibery_dir(home.home());
    const auto file = dir / ".registry";
    const std::uint32_t dead = test::reaped_pid();
    ASSERT_FALSE(is_pid_alive(dead));
    ASSERT_TRUE(open_registry(dir).is_ok());
    test::sql_exec(file,
                   "INSERT INTO agents (id, address, pid, started) VALUES "
                   "('dead', '127.0.0.1:1', " +
                       std::to_string(dead) + ", 't'), ('self', '127.0.0.1:2', " +
                       std::to_string(test::own_pid()) + ", 't')");

    ASSERT_TRUE(registry_prune_dead(dir).is_ok());
    EXPECT_EQ(test::sql_value(file, "SELECT group_concat(id) FROM agents"), "self");
    EXPECT_EQ(registry_pid(dir, "dead"), std::nullopt);
    EXPECT_EQ(registry_pid(dir, "self"), test::own_pid());
}

// A row whose pid is alive holds its id only while the process with that
// pid is the one the id's perch record names: one that got the pid after the
// perch ended (another start time in the record) holds nothing, for a new
// claim and for the pruning alike. A row no record speaks for keeps the pid
// alone.
TEST(RegistryPosix, ARowWhosePidWentToAnotherProcessIsDead) {
    const std::uint32_t stranger = test::own_pid();
    const std::uint64_t since = process_start_time(stranger).value_or(0);
    const struct {
        const char* what;
        std::optional<test::RecordedPid> record;  // of the flat perch "alpha"
        bool held;
    } cases[] = {
        {"the record names it with its start time", test::RecordedPid{stranger, since}, true},
        {"the record names its pid with another start time", test::RecordedPid{stranger, since + 1},
         false},
        {"the record names its pid without a start time", test::RecordedPid{stranger, std::nullopt},
         true},
        {"no record", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool prune : {false, true}) {
            SCOPED_TRACE(prune ? "prune" : "claim");
            test::TempHome home;
            const auto dir = zibery_dir(home.home());
            if (c.record) test::write_identified_record(dir / "alpha", "listener", *c.record);
            test::insert_registry_row(dir, "alpha", "127.0.0.1:1", stranger);
            if (prune) {
                ASSERT_TRUE(registry_prune_dead(dir).is_ok());
                EXPECT_EQ(registry_pid(dir, "alpha"),
                          c.held ? std::optional(stranger) : std::nullopt);
                continue;
            }
            const std::uint32_t newcomer = stranger + 1;
            const auto claimed = registry_claim(dir, "alpha", "127.0.0.1:2", newcomer, "t");
            ASSERT_TRUE(claimed.is_ok());
            EXPECT_EQ(claimed.value(), c.held ? std::optional(stranger) : std::nullopt);
            EXPECT_EQ(registry_pid(dir, "alpha"), c.held ? stranger : newcomer);
        }
    }
}

}  // namespace
}  // namespace zib
