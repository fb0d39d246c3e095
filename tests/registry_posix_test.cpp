#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/process.h"
#include "home/layout.h"
#include "home/registry.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

// The pid of a child that has exited and been reaped: no process has it now.
std::uint32_t reaped_child_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

TEST(RegistryPosix, PruneDeletesTheDeadListenerAndKeepsTheLiveOne) {
    test::TempHome home;
    const auto dir = zibery_dir();
    const auto file = dir / ".registry";
    const std::uint32_t dead = reaped_child_pid();
    ASSERT_FALSE(is_pid_alive(dead));
    ASSERT_TRUE(open_registry(dir).is_ok());
    test::sql_exec(file,
                   "INSERT INTO agents (id, address, pid, started) VALUES "
                   "('dead', '127.0.0.1:1', " +
                       std::to_string(dead) + ", 't'), ('self', '127.0.0.1:2', " +
                       std::to_string(::getpid()) + ", 't')");

    ASSERT_TRUE(registry_prune_dead(dir).is_ok());
    EXPECT_EQ(test::sql_value(file, "SELECT group_concat(id) FROM agents"), "self");
    EXPECT_EQ(registry_pid(dir, "dead"), std::nullopt);
    EXPECT_EQ(registry_pid(dir, "self"), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace zib
