#include "home/registry.h"

#include <utility>
#include <vector>

#include "base/process.h"
#include "base/write_transaction.h"
#include "home/layout.h"
#include "home/liveness.h"

namespace zib {

const char* const kRegistryCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

const char* const kRegistryAddProofKey = "ALTER TABLE agents ADD COLUMN proof_key TEXT";

namespace {

// Column 0 of the first row of a lookup by id, read by `read`; none on any
// failure, when there is no row, or when the value does not qualify.
template <class Read>
auto lookup_by_id(const std::filesystem::path& dir, const char* sql, std::string_view id, Read read)
    -> decltype(read(std::declval<const SqliteStmt&>(), 0)) {
    auto db = open_registry(dir);
    if (db.is_err()) return std::nullopt;
    auto stmt = db.value().prepare(sql);
    if (stmt.is_err() || stmt.value().bind_text(1, id).is_err()) return std::nullopt;
    auto row = stmt.value().step();
    if (row.is_err() || !row.value()) return std::nullopt;
    auto value = read(stmt.value(), 0);
    if (stmt.value().run().is_err()) return std::nullopt;
    return value;
}

Result<Unit, Error> delete_if_pid(SqliteDb& db, std::string_view id, std::uint32_t pid) {
    auto stmt = db.prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
    if (stmt.is_err()) return std::move(stmt).error();
    auto bound = stmt.value().bind_all(id, pid);
    if (bound.is_err()) return std::move(bound).error();
    return stmt.value().run();
}

struct RegisteredPid {
    std::string id;
    std::uint32_t pid;
};

}  // namespace

Result<SqliteDb, Error> open_registry(const std::filesystem::path& dir) {
    auto db = open_store_db(dir / names::registry);
    if (db.is_err()) return db;
    // Where the table is there, CREATE TABLE IF NOT EXISTS changes nothing;
    // compiling a query of it is the cheaper way to find that out.
    if (db.value().prepare("SELECT id FROM agents").is_ok()) return db;
    auto created = db.value().exec(kRegistryCreateTable);
    if (created.is_err()) return std::move(created).error();
    return db;
}

std::optional<std::string> registry_address(const std::filesystem::path& dir, std::string_view id) {
    return lookup_by_id(dir, "SELECT address FROM agents WHERE id = ?1", id, column_utf8_text);
}

std::optional<std::uint32_t> registry_pid(const std::filesystem::path& dir, std::string_view id) {
    return lookup_by_id(dir, "SELECT pid FROM agents WHERE id = ?1", id, column_u32);
}

std::optional<RegisteredListener> registry_listener(const std::filesystem::path& dir,
                                                    std::string_view id) {
    auto db = open_registry(dir);
    if (db.is_err()) return std::nullopt;
    // A registry that older listeners made has no proof_key column: its
    // rows advertise nothing.
    auto stmt = db.value().prepare("SELECT address, pid, proof_key FROM agents WHERE id = ?1");
    if (stmt.is_err())
        stmt = db.value().prepare("SELECT address, pid, NULL FROM agents WHERE id = ?1");
    if (stmt.is_err() || stmt.value().bind_text(1, id).is_err()) return std::nullopt;
    auto row = stmt.value().step();
    if (row.is_err() || !row.value()) return std::nullopt;
    RegisteredListener listener;
    listener.address = column_utf8_text(stmt.value(), 0);
    listener.pid = column_u32(stmt.value(), 1);
    if (stmt.value().column_type(2) == SqliteType::Text) {
        listener.proof_key = stmt.value().column_text(2);
    }
    if (stmt.value().run().is_err()) return std::nullopt;
    return listener;
}

Result<Unit, Error> registry_remove(const std::filesystem::path& dir, std::string_view id) {
    auto db = open_registry(dir);
    if (db.is_err()) return std::move(db).error();
    auto stmt = db.value().prepare("DELETE FROM agents WHERE id = ?1");
    if (stmt.is_err()) return std::move(stmt).error();
    auto bound = stmt.value().bind_text(1, id);
    if (bound.is_err()) return bound;
    return stmt.value().run();
}

Result<Unit, Error> registry_remove_if_pid(const std::filesystem::path& dir, std::string_view id,
                                           std::uint32_t pid) {
    auto db = open_registry(dir);
    if (db.is_err()) return std::move(db).error();
    return delete_if_pid(db.value(), id, pid);
}

Result<std::optional<std::uint32_t>, Error> registry_claim(
    const std::filesystem::path& dir, std::string_view id, std::string_view address,
    std::uint32_t pid, std::string_view started, std::string_view proof_key) {
    auto db = open_registry(dir);
    if (db.is_err()) return std::move(db).error();
    // A registry made before listeners advertised a proof key gets the
    // column; rows without a value keep meaning "no proof, no
    // acknowledgement".
    if (db.value().prepare("SELECT proof_key FROM agents").is_err()) {
        (void)db.value().exec(kRegistryAddProofKey);
    }
    // The write lock is held from the probe of the current holder to the
    // insert, so two listeners claiming one id cannot both win.
    auto transaction = WriteTransaction::begin(db.value());
    if (transaction.is_err()) return std::move(transaction).error();
    {
        auto stmt = db.value().prepare("SELECT pid FROM agents WHERE id = ?1");
        if (stmt.is_err()) return std::move(stmt).error();
        auto bound = stmt.value().bind_text(1, id);
        if (bound.is_err()) return std::move(bound).error();
        auto row = stmt.value().step();
        if (row.is_err()) return std::move(row).error();
        // No row, or a pid that is not a 32-bit number, counts as pid 0,
        // which is never alive.
        const std::uint32_t holder =
            row.value() ? column_u32(stmt.value(), 0).value_or(0) : std::uint32_t{0};
        auto rest = stmt.value().run();
        if (rest.is_err()) return std::move(rest).error();
        // A holder whose pid went to another process once it ended (its
        // perch record gives another start time) holds nothing.
        if (holder != pid && is_registered_process_alive(dir, id, holder)) {
            return std::optional<std::uint32_t>(holder);
        }
    }
    {
        auto stmt = db.value().prepare(
            "INSERT OR REPLACE INTO agents (id, address, pid, started, proof_key) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        if (stmt.is_err()) return std::move(stmt).error();
        SqliteStmt& insert = stmt.value();
        auto bound = insert.bind_all(id, address, pid, started, null_if_empty(proof_key));
        if (bound.is_err()) return std::move(bound).error();
        auto done = insert.run();
        if (done.is_err()) return std::move(done).error();
    }
    auto committed = transaction.value().commit();
    if (committed.is_err()) return std::move(committed).error();
    return std::optional<std::uint32_t>();
}

Result<Unit, Error> registry_prune_dead(const std::filesystem::path& dir) {
    auto db = open_registry(dir);
    if (db.is_err()) return std::move(db).error();

    // The whole table is read before anything is probed or deleted.
    std::vector<RegisteredPid> rows;
    {
        auto stmt = db.value().prepare("SELECT id, pid FROM agents");
        if (stmt.is_err()) return std::move(stmt).error();
        for (;;) {
            auto row = stmt.value().step();
            if (row.is_err()) return std::move(row).error();
            if (!row.value()) break;
            auto id = column_utf8_text(stmt.value(), 0);
            auto pid = column_u32(stmt.value(), 1);
            if (id && pid) rows.push_back(RegisteredPid{std::move(*id), *pid});
        }
    }

    // The perch records are read once, and only when some pid is alive: a
    // row whose pid went to another process is dead all the same.
    std::optional<std::vector<RecordedStart>> starts;
    for (const RegisteredPid& row : rows) {
        if (is_pid_alive(row.pid)) {
            if (!starts) starts = recorded_starts(dir);
            if (is_registered_process_alive(row.id, row.pid, *starts)) continue;
        }
        auto removed = delete_if_pid(db.value(), row.id, row.pid);
        if (removed.is_err()) return removed;
    }
    return Unit{};
}

}  // namespace zib
