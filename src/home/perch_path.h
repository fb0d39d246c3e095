#pragma once
// Perch ids, the kind of perch an id names, and the directory of a perch.
// Resolution is path arithmetic only; it never tests or creates the perch
// directory (the home and zibery directories are created as always).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

enum class PerchKind { Self_, Psyche, Worker, Spine, Touch };

// "Self_", "Psyche", "Worker", "Spine" or "Touch".
std::string_view perch_kind_debug_name(PerchKind kind);

PerchKind infer_perch_kind(std::string_view id);
bool is_worker_id(std::string_view id);
std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind);

// False for ids that cannot stand as one directory name: the empty text, "."
// and "..", text that is not valid UTF-8, and any id holding "/", "\" or a NUL
// byte; false too for a psyche or worker id whose parent id is such a name
// ("..-w1", ".-psyche"). Commands refuse such ids before they reach the file
// system.
bool is_usable_perch_id(std::string_view id);

std::filesystem::path flat_perch_dir(std::string_view id);
std::filesystem::path nested_perch_dir(std::string_view parent_id, std::string_view id);
std::filesystem::path perch_dir(std::string_view id,
                                std::optional<std::string_view> parent_id = std::nullopt);
std::filesystem::path perch_ready_path(std::string_view id);
std::filesystem::path flat_info_json_path(std::string_view id);

// Every directory in a perch position under the zibery, in listing order:
// each top-level directory, followed by the directories inside its "nested"
// subdirectory (one level only). Empty when the zibery cannot be listed.
std::vector<std::filesystem::path> perch_position_dirs(const std::filesystem::path& zibery);

}  // namespace zib
