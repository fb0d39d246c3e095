#pragma once
// Whether a perch is up. "Online" has four strengths, each named for the
// caller that needs it; each caller says which one it uses:
//
// 1. pid only (is_perch_dir_online): the doctor's view of one directory.
// 2. pid, then parent pid (is_online_by_pid_or_parent): the listing's,
//    whoami's and @all's, as the loopback route answers them.
// 3. pid, parent pid, then the psyche wrapper's pid file
//    (is_kept_alive_by_process_or_wrapper): the doctor's stale-perch check.
// 4. send's "live" (is_send_target_live): whether the loopback route
//    reaches a target; a message it delivers to one that passes is sent.
//
// A pid read from a record that is not a number (the text form) names no
// process: tests 1, 2 and 4 take such a perch as up; test 3 does not.
//
// Every recorded pid is probed by the identity rule (is_recorded_process_
// alive): a pid is reused once its process has ended, so a process counts
// as the recorded one only when it started when the record says. Records
// without a start time beside the pid (those other tools write) are read by
// the pid alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/layout.h"

namespace zib {

struct InfoJson;  // home/perch_record.h

// The identity rule: true when a process with that pid is alive and, when a
// start time was recorded for it (process_start_time, as a perch records it
// in "pid_started"), the process with that pid started then. Without a
// recorded start time the pid alone decides.
bool is_recorded_process_alive(std::uint32_t pid, std::optional<std::uint64_t> recorded_start);

// Its counterpart for waiting on a process that was asked to end: true when
// has_pid_ended, or when a start time was recorded and the pid now names no
// process that started then (it ended, and its pid may have gone to another).
bool has_recorded_process_ended(std::uint32_t pid, std::optional<std::uint64_t> recorded_start);

// True when the psyche wrapper pid file of that perch id names a live process.
// The file holds a pid alone: it is probed by the pid. A status directory
// that cannot be used (a link in its place) names none.
bool psyche_wrapper_alive(const Home& home, std::string_view id);

// 1. True when dir/ready exists, dir/info.json is a valid record and its
// process is alive (a pid in text form counts as alive).
bool is_perch_dir_online(const std::filesystem::path& dir);

// The same test with the record the caller has already read from
// dir/info.json. Another tool may rewrite the file at any moment; deciding
// on the record in hand keeps a caller from mixing two versions of it.
bool is_perch_dir_online(const std::filesystem::path& dir, const InfoJson& record);

// is_perch_dir_online of the flat perch directory of the id.
bool is_flat_perch_online(const Home& home, std::string_view id);

// 2. True when dir/ready and dir/info.json exist and the recorded process is
// alive, or failing that the recorded parent process; a perch without a
// readable pid is online. record is what the caller read from dir/info.json:
// a valid record gives both processes as the file holds them (a text pid
// gives none); without one, the file's "pid" and "parent_pid" are read again
// as integers cut to their low 32 bits, each with its start time
// (read_info_processes).
bool is_online_by_pid_or_parent(const std::filesystem::path& dir,
                                const std::optional<InfoJson>& record);

// Live, the word the commands use: a perch whose record states "live" and
// that is online by test 2 (the perch of a session that runs now). record
// is what the caller read from the perch's info.json (none is never live),
// online what test 2 said of it.
bool is_live_perch(const std::optional<InfoJson>& record, bool online);

// 3. True when the process recorded in dir/info.json is alive, else its
// parent process, else the psyche wrapper of wrapper_owner in the home
// (psyche_wrapper_alive); the probes run in that order and stop at the first
// live one. A pid that cannot be read as an integer (cut to its low 32 bits)
// is dead. The ready marker is the caller's to test.
bool is_kept_alive_by_process_or_wrapper(const Home& home, const std::filesystem::path& dir,
                                         std::string_view wrapper_owner);

// 4. True when dir/ready exists and the process in dir/info.json (its pid
// read as an integer cut to its low 32 bits, with its start time, the rest
// of the file unread) is missing or alive, or failing that its parent
// process is alive.
bool is_send_target_live(const std::filesystem::path& dir);

// The start time a perch record gives its own process, by perch id: one for
// every valid record with a number pid and a "pid_started", in a perch
// position reached through no link.
struct RecordedStart {
    std::string id;
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
};
std::vector<RecordedStart> recorded_starts(const std::filesystem::path& zibery);

// Whether the process a registry row names (pid, registered under id) is
// still the one that registered: its pid is alive and, where perch records
// of that id give a start time for that pid, it started at one of them. A
// perch registers and writes its record with the same pid, so its record
// tells its process from one that got the pid after it ended; a row no such
// record speaks for (a listener of another tool, a record without a start
// time) is probed by the pid alone. starts is what recorded_starts gave.
bool is_registered_process_alive(std::string_view id, std::uint32_t pid,
                                 const std::vector<RecordedStart>& starts);
// The same, the records read now (only when the pid is alive at all).
bool is_registered_process_alive(const std::filesystem::path& zibery, std::string_view id,
                                 std::uint32_t pid);

}  // namespace zib
