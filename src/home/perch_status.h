#pragma once
// A perch's status line, as `zib doing` sets it: one line its session says
// about what it is working on, kept in the perch directory beside the record
// until it is changed or cleared. The file names the perch instance it was
// set for (the record's id, start text, pid and the pid's start time), so it
// speaks only for that instance: a perch that ended and came up again under
// the same id starts without a status.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "home/perch_record.h"

namespace zib {

// The longest status kept, in code points; a longer one is cut there.
inline constexpr std::size_t kMaxStatusCodePoints = 200;

// The text as a status keeps it: invalid UTF-8 replaced by U+FFFD, cut after
// kMaxStatusCodePoints code points; nothing else changed.
std::string capped_status(std::string_view text);

// dir/status.json.
std::filesystem::path perch_status_path(const std::filesystem::path& dir);

// Sets the status of the perch in dir (below the zibery), for the instance
// the record names; written link-safe, replacing any status before it. The
// text is kept as capped_status gives it.
Result<Unit, Error> write_perch_status(const std::filesystem::path& zibery,
                                       const std::filesystem::path& dir, const InfoJson& record,
                                       std::string_view text);

// Removes the status of the perch in dir (below the zibery); succeeds when
// none is left.
Result<Unit, Error> clear_perch_status(const std::filesystem::path& zibery,
                                       const std::filesystem::path& dir);

// The status of the perch in dir when it was set for the instance the record
// names; nothing when there is none, when it was set for another instance,
// or when the file is not a valid status (a link, not a regular file, too
// large, not the record it should be).
std::optional<std::string> read_perch_status(const std::filesystem::path& dir,
                                             const InfoJson& record);

// When the perch in dir last did anything the directory shows, in seconds
// since 1970: the newest modification time of its record, its ready and
// messages markers, its spool (with its write-ahead log) and its status.
// Only regular files count, never a link; nothing when none is there.
std::optional<std::int64_t> perch_last_activity(const std::filesystem::path& dir);

}  // namespace zib
