#include <gtest/gtest.h>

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
    const auto dir = zibery_dir();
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

}  // namespace
}  // namespace zib
