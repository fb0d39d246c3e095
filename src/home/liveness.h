#pragma once
// Whether a perch is up. "Online" has three strengths, each for the caller
// that needs it:
//
// - is_perch_dir_online: the "ready" marker is there and the record's pid is
//   alive (a pid in text form counts as alive). The doctor's view of one
//   directory.
// - psyche_wrapper_alive: the psyche wrapper's pid file names a live process;
//   the doctor spares a perch whose wrapper still runs.
// - The listing's and send's online test (list.cpp, send.cpp) goes further:
//   ready, then the pid, then the recorded parent pid. Send calls a target
//   that passes it "live"; in the listing, is_live instead means the record's
//   state is "live".

#include <filesystem>
#include <string_view>

namespace zib {

struct InfoJson;  // home/perch_record.h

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
