#pragma once
// Whether a perch is up. "Online" has four strengths, each named for the
// caller that needs it; each caller says which one it uses:
//
// 1. pid only (is_perch_dir_online): the doctor's view of one directory.
// 2. pid, then parent pid (is_online_by_pid_or_parent): the listing.
// 3. pid, parent pid, then the psyche wrapper's pid file
//    (is_kept_alive_by_process_or_wrapper): the doctor's stale-perch check.
// 4. send's "live" (is_send_target_live): a target that passes it is sent
//    to; others are queued for.
//
// A pid read from a record that is not a number (the text form) names no
// process: tests 1, 2 and 4 take such a perch as up; test 3 does not.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zib {

struct InfoJson;  // home/perch_record.h

// True when the psyche wrapper pid file of that perch id names a live process.
bool psyche_wrapper_alive(std::string_view id);

// 1. True when dir/ready exists, dir/info.json is a valid record and its pid
// is alive (a pid in text form counts as alive).
bool is_perch_dir_online(const std::filesystem::path& dir);

// The same test with the record the caller has already read from
// dir/info.json. Another tool may rewrite the file at any moment; deciding
// on the record in hand keeps a caller from mixing two versions of it.
bool is_perch_dir_online(const std::filesystem::path& dir, const InfoJson& record);

// is_perch_dir_online of the flat perch directory of the id.
bool is_flat_perch_online(std::string_view id);

// 2. True when dir/ready and dir/info.json exist and the recorded pid is
// alive, or failing that the recorded parent pid; a perch without a readable
// pid is online. record is what the caller read from dir/info.json: a valid
// record gives both numbers as the file holds them (a text pid gives none);
// without one, the file's "pid" and "parent_pid" are read again as integers
// cut to their low 32 bits.
bool is_online_by_pid_or_parent(const std::filesystem::path& dir,
                                const std::optional<InfoJson>& record);

// 3. True when the pid recorded in dir/info.json is alive, else its parent
// pid, else the psyche wrapper of wrapper_owner (psyche_wrapper_alive); the
// probes run in that order and stop at the first live one. A pid that cannot
// be read as an integer (cut to its low 32 bits) is dead. The ready marker
// is the caller's to test.
bool is_kept_alive_by_process_or_wrapper(const std::filesystem::path& dir,
                                         std::string_view wrapper_owner);

// 4. True when dir/ready exists and the pid in dir/info.json (read as an
// integer cut to its low 32 bits, the rest of the file unread) is missing or
// alive, or failing that its parent pid is alive.
bool is_send_target_live(const std::filesystem::path& dir);

}  // namespace zib
