/*
 * Tests the registry, an SQLite file named .registry whose agents table maps an id to an address,
 * a pid and a start text. Most tests let open_registry create the table, plant rows with raw SQL,
 * call the registry functions, and compare both the returned values and the rows left in the file.
 * Planting by SQL allows pids and addresses of the wrong type or range. Such rows are treated
 * differently by each operation: lookups give no value for the bad column, pruning keeps a row
 * with an unreadable pid, and a claim replaces it.
 */
#include "home/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fs_util.h"
#include "home/layout.h"
#include "support/sqlite_raw.h"
#include "support/test_support.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
  protected:
    // Only works out the paths. The registry file must not exist yet, since one test asserts its
    // absence and others write garbage in its place.
    void SetUp() override {
        dir_ = zibery_dir(home_.home());
        file_ = dir_ / ".registry";
    }

    // Creates the registry through the code under test, then adds a row
    // whose values are SQL literals.
    void add_row(const std::string& id, const std::string& address_sql,
                 const std::string& pid_sql) {
        // A failed ASSERT here leaves only this helper, not the calling test. The address and pid
        // go into the statement as they are, so callers must pass them already quoted as SQL,
        // while the id gets its quotes here.
        ASSERT_TRUE(open_registry(dir_).is_ok());
        test::sql_exec(file_, "INSERT INTO agents (id, address, pid, started) VALUES ('" + id +
                                  "', " + address_sql + ", " + pid_sql + ", '2024-01-01')");
    }

    // Reads the table directly, so rows whose pid the registry cannot read are still listed. The
    // sort gives the tests a fixed order to compare with.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& row : test::sql_rows(file_, "SELECT id FROM agents ORDER BY id")) {
            out.push_back(row[0]);
        }
        return out;
    }

    test::TempHome home_;
    fs::path dir_;
    fs::path file_;
};

TEST_F(RegistryTest, FirstLookupCreatesAnEmptyRegistry) {
    ASSERT_FALSE(path_exists(file_));
    // The lookup finds nothing, yet it leaves a new registry file behind.
    EXPECT_EQ(registry_address(dir_, "alpha"), std::nullopt);
    ASSERT_TRUE(path_exists(file_));
    // SQLite keeps the text of the CREATE statement without IF NOT EXISTS, so the comparison
    // covers the exact line breaks and indentation too.
    EXPECT_EQ(test::sql_value(file_, "SELECT sql FROM sqlite_master WHERE name = 'agents'"),
              "CREATE TABLE agents (\n"
              "            id TEXT PRIMARY KEY,\n"
              "            address TEXT NOT NULL,\n"
              "            pid INTEGER NOT NULL,\n"
              "            started TEXT NOT NULL\n"
              "        )");
    EXPECT_EQ(std::string(kRegistryCreateTable),
              "CREATE TABLE IF NOT EXISTS agents (\n"
              "            id TEXT PRIMARY KEY,\n"
              "            address TEXT NOT NULL,\n"
              "            pid INTEGER NOT NULL,\n"
              "            started TEXT NOT NULL\n"
              "        )");
    EXPECT_EQ(test::sql_value(file_, "SELECT COUNT(*) FROM agents"), "0");
    // WAL mode is stored in the database file, which is why this separate connection sees it.
    EXPECT_EQ(test::sql_value(file_, "PRAGMA journal_mode"), "wal");
}

TEST_F(RegistryTest, OpenDoesNotCreateTheDirectory) {
    const fs::path missing = home_.root() / "no-such-dir";
    // Lookups report an unopenable registry as no value, whereas removal and pruning return an
    // error.
    EXPECT_EQ(registry_address(missing, "alpha"), std::nullopt);
    EXPECT_EQ(registry_pid(missing, "alpha"), std::nullopt);
    EXPECT_TRUE(registry_remove(missing, "alpha").is_err());
    EXPECT_TRUE(registry_prune_dead(missing).is_err());
    EXPECT_FALSE(path_exists(missing));
}

TEST_F(RegistryTest, LookupsReadOnlyWellFormedValues) {
    struct Case {
        std::string id;
        std::string address_sql;
        std::string pid_sql;
        std::optional<std::string> address;
        std::optional<std::uint32_t> pid;
    };
    // A pid must be an integer that fits 32 bits: 4294967295 is the largest accepted and
    // 4294967296 is one too many. The INTEGER column still stores 12.5 as a real and 'abc' as
    // text, so the reader has to check the type. The blob x'3132' holds the bytes of "12" but is
    // not text, and the byte ff cannot occur in UTF-8. Each column is judged alone, so a bad
    // address still leaves its pid readable.
    const Case cases[] = {
        {"v4", "'127.0.0.1:52000'", "1234", "127.0.0.1:52000", 1234u},
        {"v6", "'[::1]:52000'", "0", "[::1]:52000", 0u},
        {"max-pid", "'127.0.0.1:1'", "4294967295", "127.0.0.1:1", 4294967295u},
        {"pid-too-big", "'127.0.0.1:2'", "4294967296", "127.0.0.1:2", std::nullopt},
        {"pid-negative", "'127.0.0.1:3'", "-1", "127.0.0.1:3", std::nullopt},
        {"pid-real", "'127.0.0.1:4'", "12.5", "127.0.0.1:4", std::nullopt},
        {"pid-text", "'127.0.0.1:5'", "'abc'", "127.0.0.1:5", std::nullopt},
        {"address-blob", "x'3132'", "77", std::nullopt, 77u},
        {"address-bad-utf8", "CAST(x'31ff32' AS TEXT)", "78", std::nullopt, 78u},
    };
    for (const Case& c : cases) add_row(c.id, c.address_sql, c.pid_sql);
    for (const Case& c : cases) {
        EXPECT_EQ(registry_address(dir_, c.id), c.address) << c.id;
        EXPECT_EQ(registry_pid(dir_, c.id), c.pid) << c.id;
    }
    EXPECT_EQ(registry_address(dir_, "unknown"), std::nullopt);
    EXPECT_EQ(registry_pid(dir_, "unknown"), std::nullopt);
    // The id is bound, never spliced into the statement.
    EXPECT_EQ(registry_address(dir_, "x' OR '1'='1"), std::nullopt);
}

TEST_F(RegistryTest, ACorruptRegistryGivesNoneOrStoreError) {
    test::write_file(file_, std::string(2048, '\x01') + "garbage");
    EXPECT_EQ(registry_address(dir_, "alpha"), std::nullopt);
    EXPECT_EQ(registry_pid(dir_, "alpha"), std::nullopt);
    auto removed = registry_remove(dir_, "alpha");
    ASSERT_TRUE(removed.is_err());
    EXPECT_FALSE(removed.error().message.empty());
    EXPECT_TRUE(registry_prune_dead(dir_).is_err());
    EXPECT_TRUE(open_registry(dir_).is_err());
}

TEST_F(RegistryTest, RemoveDeletesOnlyThatIdAndAcceptsAMissingOne) {
    add_row("alpha", "'127.0.0.1:1'", "11");
    add_row("beta", "'127.0.0.1:2'", "22");
    // Removing an id that has no row counts as success.
    EXPECT_TRUE(registry_remove(dir_, "gamma").is_ok());
    EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(registry_remove(dir_, "alpha").is_ok());
    EXPECT_EQ(ids(), (std::vector<std::string>{"beta"}));
}

TEST_F(RegistryTest, RemoveIfPidKeepsARowRegisteredAgain) {
    add_row("alpha", "'127.0.0.1:1'", "200");
    // The listener registered again under a new pid after 100 was probed.
    EXPECT_TRUE(registry_remove_if_pid(dir_, "alpha", 100).is_ok());
    // The row holds 200, not 100, so the removal matched nothing and still succeeded.
    EXPECT_EQ(registry_pid(dir_, "alpha"), 200u);
    EXPECT_TRUE(registry_remove_if_pid(dir_, "alpha", 200).is_ok());
    EXPECT_EQ(ids(), std::vector<std::string>{});
    EXPECT_TRUE(registry_remove_if_pid(dir_, "missing", 1).is_ok());
}

TEST_F(RegistryTest, PruneKeepsLiveAndUnreadableRows) {
    const std::string self = std::to_string(test::own_pid());
    add_row("self", "'127.0.0.1:1'", self);
    add_row("pid-zero", "'127.0.0.1:2'", "0");  // never alive
    // Cut to 32 bits this value would become 0 and the row would be pruned like pid-zero. It has
    // to count as unreadable instead.
    add_row("too-big", "'127.0.0.1:3'", "4294967296");
    add_row("text-pid", "'127.0.0.1:4'", "'abc'");
    ASSERT_TRUE(registry_prune_dead(dir_).is_ok());
    EXPECT_EQ(ids(), (std::vector<std::string>{"self", "text-pid", "too-big"}));
    EXPECT_EQ(registry_pid(dir_, "too-big"), std::nullopt);
    // Nothing left to prune: a second run changes nothing.
    ASSERT_TRUE(registry_prune_dead(dir_).is_ok());
    EXPECT_EQ(ids().size(), 3u);
}

TEST_F(RegistryTest, ClaimReplacesOnlyARowNoLiveProcessHolds) {
    const std::uint32_t self = test::own_pid();
    // A caller pid other than this live process.
    const std::uint32_t other = self == 1 ? 2 : self - 1;
    struct Case {
        const char* what;
        std::string pid_sql;  // the row already there, or "" for none
        std::uint32_t caller;
        std::optional<std::uint32_t> held_by;
    };
    // Only the last case is refused: the row's pid is alive and differs from the caller's. A
    // caller that already holds the row gets it rewritten with the new address and start text.
    const Case cases[] = {
        {"no row yet", "", other, std::nullopt},
        {"a dead pid", "0", other, std::nullopt},
        {"a pid no process has", test::kNoSuchPid, other, std::nullopt},
        {"a pid out of range", "4294967296", other, std::nullopt},
        {"a pid that is not a number", "'abc'", other, std::nullopt},
        {"the caller's own pid", std::to_string(self), self, std::nullopt},
        {"another live process", std::to_string(self), other, self},
    };
    for (const Case& c : cases) {
        // The cases share one home, so the table is emptied each round. Opening first makes sure
        // it exists in the first round.
        ASSERT_TRUE(open_registry(dir_).is_ok());
        test::sql_exec(file_, "DELETE FROM agents");
        if (!c.pid_sql.empty()) add_row("alpha", "'127.0.0.1:1'", c.pid_sql);
        // A dead row under another id, which would vanish if a claim also pruned.
        add_row("beta", "'127.0.0.1:9'", "0");

        auto claimed = registry_claim(dir_, "alpha", "[::1]:52000", c.caller, "2026-02-03");
        ASSERT_TRUE(claimed.is_ok()) << c.what << ": " << claimed.error().message;
        // A refused claim is still an ok result. Its value is the pid of the holder, and no value
        // means the caller now has the row.
        EXPECT_EQ(claimed.value(), c.held_by) << c.what;
        const auto rows =
            test::sql_rows(file_, "SELECT address, pid, started FROM agents WHERE id = 'alpha'");
        ASSERT_EQ(rows.size(), 1u) << c.what;
        // After a refusal all three columns must be as add_row wrote them, so nothing was partly
        // updated.
        if (c.held_by) {
            EXPECT_EQ(rows[0],
                      (std::vector<std::string>{"127.0.0.1:1", std::to_string(self), "2024-01-01"}))
                << c.what;
        } else {
            EXPECT_EQ(rows[0], (std::vector<std::string>{"[::1]:52000", std::to_string(c.caller),
                                                         "2026-02-03"}))
                << c.what;
        }
        // Other ids are left alone, even dead ones.
        EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "beta"})) << c.what;
    }
}

TEST_F(RegistryTest, AListenerIsReadInOneLookUpWithTheKeyItAdvertises) {
    // A registry of older listeners: no proof_key column. Its rows
    // advertise nothing, and reading them changes nothing.
    ASSERT_TRUE(open_registry(dir_).is_ok());
    // The table made by open_registry has no proof_key column, so this row stands for one written
    // before keys existed.
    add_row("old", "'127.0.0.1:7'", "42");
    auto old = registry_listener(dir_, "old");
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->address, "127.0.0.1:7");
    EXPECT_EQ(old->pid, 42u);
    EXPECT_EQ(old->proof_key, std::nullopt);
    EXPECT_EQ(registry_listener(dir_, "nobody"), std::nullopt);

    // A listener that registers with a key adds the column; the older row
    // keeps meaning "no proof".
    auto claimed = registry_claim(dir_, "new", "127.0.0.1:8", test::own_pid(), "t", "abcd");
    ASSERT_TRUE(claimed.is_ok()) << claimed.error().message;
    auto fresh = registry_listener(dir_, "new");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->address, "127.0.0.1:8");
    EXPECT_EQ(fresh->pid, test::own_pid());
    EXPECT_EQ(fresh->proof_key, "abcd");
    // The lookup now finds the column, but the older row has NULL in it.
    EXPECT_EQ(registry_listener(dir_, "old")->proof_key, std::nullopt);
    // Registering without a key stores NULL, not an empty key.
    ASSERT_TRUE(registry_claim(dir_, "bare", "127.0.0.1:9", test::own_pid(), "t").is_ok());
    EXPECT_EQ(registry_listener(dir_, "bare")->proof_key, std::nullopt);
}

TEST_F(RegistryTest, ClaimOnAnUnusableRegistryIsAStoreError) {
    test::write_file(file_, std::string(2048, '\x01') + "garbage");
    auto claimed = registry_claim(dir_, "alpha", "127.0.0.1:1", test::own_pid(), "t");
    // It must be an error, because an ok result without a value would tell the caller that the
    // claim succeeded.
    ASSERT_TRUE(claimed.is_err());
    EXPECT_FALSE(claimed.error().message.empty());
}

}  // namespace
}  // namespace zib
