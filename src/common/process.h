#pragma once
// Process probes: is a recorded process still there, end it, and the online
// tests built on them. Each probe looks once and keeps no handle.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zib {

struct InfoJson;  // common/types.h

// True when a process with that id exists and can be opened for query.
// Pid 0, and on POSIX any pid above the largest positive pid_t, is never alive.
bool is_pid_alive(std::uint32_t pid);

// Ends the process with that id (exit code 1 where the platform has exit
// codes for this); quietly does nothing when it cannot be opened.
void terminate_pid(std::uint32_t pid);

// True when the psyche wrapper pid file of that perch id names a live process.
bool psyche_wrapper_alive(std::string_view id);

// True when dir/ready exists, dir/info.json is a valid record and its pid is
// alive (a pid in text form counts as alive).
bool is_perch_dir_online(const std::filesystem::path& dir);

// The same test with the record the caller has already read from
// dir/info.json. Another tool may rewrite the file at any moment; deciding
// on the record in hand keeps a caller from mixing two versions of it.
bool is_perch_dir_online(const std::filesystem::path& dir, const InfoJson& record);

// is_perch_dir_online of the flat perch directory of the id.
bool is_flat_perch_online(std::string_view id);

}  // namespace zib
