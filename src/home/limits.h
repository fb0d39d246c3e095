#pragma once
// How much one message and one spool may hold. Every path a message takes
// (the command line, the MCP tools, the frame a perch reads, the spool
// append) goes by these, so that whatever peers send, a reader of a spool
// never has to hold more than a bounded amount.

#include <cstddef>

namespace zib {

// The longest message text, in UTF-8 bytes after trimming: longer ones are
// refused before anything is written.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// The most message text one spool holds, in UTF-8 bytes over all its rows:
// an append that would go past it is refused (the sender is told), so the
// perch's owner must read its mail first.
inline constexpr std::size_t kMaxSpoolBytes = std::size_t{32} << 20;

}  // namespace zib
