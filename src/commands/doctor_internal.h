#pragma once
// What the doctor's checks share among themselves, kept out of doctor.h:
// the checks' own files and the tests include it; nothing above the
// commands does. The checks walk the perch positions and tell nested ones
// apart with home/perch_walk.h (walk_perch_positions, is_nested_perch_dir).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/doctor.h"

namespace zib {

// The perch id whose psyche wrapper protects a candidate directory: a
// "-psyche" name without that suffix; else, for a nested candidate, its host
// perch's name (the candidate's own name when that is not text); else the
// candidate's own name.
std::string wrapper_owner_id(const std::filesystem::path& candidate, std::string_view name,
                             bool nested);

// True when dir/nested is a listable directory holding at least one
// directory: dir hosts nested perches and must not be deleted whole.
bool hosts_nested_dirs(const std::filesystem::path& dir);

// True when an orphan candidate last modified at mtime is, at now, still in
// its grace period: its age in whole seconds is below ORPHAN_GRACE_SECS. A
// modification time later than now spares nothing.
bool within_orphan_grace(std::filesystem::file_time_type mtime,
                         std::filesystem::file_time_type now);

// A nested directory whose name is text ending with "-psyche".
bool is_nested_psyche_dir(const std::filesystem::path& dir);
// A nested directory whose name is text and a worker id.
bool is_nested_worker_dir(const std::filesystem::path& dir);

// The body total of a spool in kilobytes as shown in the capacity row:
// bytes / 1024 rounded to the nearest whole number, halves to even.
std::int64_t rounded_kilobytes(std::int64_t bytes);

// "sync:partial" when the seed's own configuration names an origin while
// the sync state is still unset; nothing when it names none (or git fails).
std::optional<CheckRow> probe_partial_sync_setup(const std::filesystem::path& seed);

}  // namespace zib
