#pragma once
// The public surface of zib as the code gives it, and its committed
// snapshot (tests/surface/): the commands in the table's order, the tools a
// session lists with their schemas, the bash completion and the doctor's
// steps in the order it reports them. A change to any of them changes the
// snapshot; `ZIB_UPDATE_SURFACE=1 ctest --preset release -R Surface`
// writes it anew from the code.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/operation.h"

namespace zib::test {

// What the test that fails says to do when the surface was changed on purpose.
inline constexpr const char* kUpdateSurface =
    "the public surface differs from tests/surface/; when the change is meant, write the "
    "snapshot anew with `ZIB_UPDATE_SURFACE=1 ctest --preset release -R Surface` and commit it";

// The snapshot's files and their text, made from `operations` (the
// commands, the tools and the completion) and the doctor's table:
// commands.txt (a name a line), tools.json (the tools of tools/list at the
// newest revision), completion.txt (the completion script) and doctor.txt
// (a step a line).
std::map<std::string, std::string> surface_of(const std::vector<Operation>& operations);

// The directory of the committed snapshot, and one of its files.
std::filesystem::path surface_dir();
std::string snapshot_text(const std::string& file);
// commands.txt and doctor.txt as their lines; tools.json's tools, and
// their names in order.
std::vector<std::string> snapshot_commands();
std::vector<std::string> snapshot_doctor_steps();
nlohmann::ordered_json snapshot_tools();
std::vector<std::string> snapshot_tool_names();

}  // namespace zib::test
