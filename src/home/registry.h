#pragma once
// The registry ".registry" of listening agents, in the directory the caller
// passes (always the zibery). Each operation opens its own connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"

namespace zib {

// The exact CREATE TABLE statement of the agents table.
extern const char* const kRegistryCreateTable;

// The column a listener's proof key goes in, added to a registry made
// without it when a listener registers.
extern const char* const kRegistryAddProofKey;

Result<SqliteDb, Error> open_registry(const std::filesystem::path& dir);
std::optional<std::string> registry_address(const std::filesystem::path& dir, std::string_view id);
std::optional<std::uint32_t> registry_pid(const std::filesystem::path& dir, std::string_view id);
Result<Unit, Error> registry_remove(const std::filesystem::path& dir, std::string_view id);

// One listener's row as a sender needs it, read in one look-up. A member
// that does not qualify (an address that is not UTF-8 text, a pid outside
// 32 bits) is none; so is a proof key where the row has none.
struct RegisteredListener {
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
    // The hex key whose possession the listener proves before a sender
    // writes its message: a zib perch's advertisement that it answers
    // hellos and acknowledges stored frames. Other listeners have none.
    std::optional<std::string> proof_key;
    friend bool operator==(const RegisteredListener&, const RegisteredListener&) = default;
};

// Nothing when the registry cannot be read or has no row for the id.
std::optional<RegisteredListener> registry_listener(const std::filesystem::path& dir,
                                                    std::string_view id);

// Removes the row only while it still carries the given pid, so a listener
// that registered again under the same id keeps its new row.
Result<Unit, Error> registry_remove_if_pid(const std::filesystem::path& dir, std::string_view id,
                                           std::uint32_t pid);

// Registers a listener: inserts the row (id, address, pid, started, and the
// proof key it advertises, NULL when empty) in one
// write transaction, replacing a row of the same id only when its pid is the
// caller's own or no longer alive. When a live process holds the row,
// nothing changes and its pid is returned; nothing on success.
Result<std::optional<std::uint32_t>, Error> registry_claim(
    const std::filesystem::path& dir, std::string_view id, std::string_view address,
    std::uint32_t pid, std::string_view started, std::string_view proof_key = {});

// Removes every row whose pid is not alive (each only while it still carries
// the probed pid). Rows whose pid is not a 32-bit number are kept.
Result<Unit, Error> registry_prune_dead(const std::filesystem::path& dir);

}  // namespace zib
