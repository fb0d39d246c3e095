#pragma once
// Perch ids, the kind of perch an id names, and the directory of a perch.
// Resolution is path arithmetic only; it never tests or creates the perch
// directory (the home and zibery directories are created as always).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "home/layout.h"

namespace zib {

enum class PerchKind { Self_, Psyche, Worker, Spine, Touch };

// "Self_", "Psyche", "Worker", "Spine" or "Touch".
std::string_view perch_kind_debug_name(PerchKind kind);

PerchKind infer_perch_kind(std::string_view id);
bool is_worker_id(std::string_view id);
std::optional<std::string> infer_parent_id(std::string_view id, PerchKind kind);

// Whether `parent_id` is the parent the form of `id` names: `id` is a worker
// ("P-w1") or psyche ("P-psyche") id of that parent. A perch's directory
// follows from its id alone, so this is the only parent a perch can be
// nested under and still be found by its id.
bool is_form_parent(std::string_view id, std::string_view parent_id);

// False for ids that cannot stand as one directory name: the empty text, "."
// and "..", text that is not valid UTF-8, and any id holding "/", "\" or a NUL
// byte; false too for a psyche or worker id whose parent id is such a name
// ("..-w1", ".-psyche"), and for the name of the removal bin. Commands
// refuse such ids before they reach the file system.
bool is_usable_perch_id(std::string_view id);

// Perch directories below the home's zibery (created when missing).
std::filesystem::path flat_perch_dir(const Home& home, std::string_view id);
std::filesystem::path nested_perch_dir(const Home& home, std::string_view parent_id,
                                       std::string_view id);
std::filesystem::path perch_dir(const Home& home, std::string_view id,
                                std::optional<std::string_view> parent_id = std::nullopt);
std::filesystem::path perch_ready_path(const Home& home, std::string_view id);
std::filesystem::path flat_info_json_path(const Home& home, std::string_view id);

// A perch id resolved once against the zibery: its kind, the parent id its
// form names (psyches and workers) and its directory. A command resolves its
// perch once and passes the record down, so that one command sees one
// zibery.
struct Perch {
    std::string id;
    PerchKind kind = PerchKind::Self_;
    std::optional<std::string> parent;
    std::filesystem::path zibery;
    std::filesystem::path dir;  // perch_dir(id) below that zibery
};

// Resolves the id below the given zibery; path arithmetic only.
Perch resolve_perch(const std::filesystem::path& zibery, std::string_view id);
// The same below the home's zibery (created when missing).
Perch resolve_perch(const Home& home, std::string_view id);

}  // namespace zib
