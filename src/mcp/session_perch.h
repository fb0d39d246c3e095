#pragma once
// Which perch is an MCP server's session's: the id it is given, or the one
// perch that watches the process that started the server (the assistant,
// whose session's start hook brought that perch up).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "home/layout.h"

namespace zib {

// What a server that cannot tell its session's perch asks for, after why.
inline constexpr std::string_view kPerchIdFix =
    ": pass --id ID or set ZIB to the session's perch id";

// The id of the session's perch when none is given: the one perch below
// `zibery` whose record names the server's parent process (`parent_pid`)
// as its watched process, by the identity rule (its "parent_pid" and
// "parent_pid_started"). None or several is an error that names the fix
// (--id or ZIB).
Result<std::string, Error> find_session_perch(const std::filesystem::path& zibery,
                                              std::uint32_t parent_pid);

// The session's perch id: `given` (the server's --id, else $ZIB) when it
// is not empty, else the perch that watches this process's parent. An id
// that cannot be one, or none to be found, is a usage error that names the
// fix. Throws HomeError when the home cannot be used.
Result<std::string, Error> session_perch_id(const Home& home, std::string given);

}  // namespace zib
