/*
 * Turns the operations table and the doctor's steps into a map from file name to text, and reads
 * the same four files back from the source tree. The snapshot readers go through snapshot_text, so
 * each call reads the disk anew and nothing is kept between calls.
 */
#include "support/surface.h"

#include "cli/completion.h"
#include "commands/doctor.h"
#include "mcp/revisions.h"
#include "mcp/tools.h"
#include "support/test_support.h"

namespace zib::test {
namespace {

// Ends every item with a newline, the last one too: "a" and "b" give "a\nb\n", which lines_of
// splits into the same two items.
std::string lines(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text.append(item) += '\n';
    return text;
}

}  // namespace

std::map<std::string, std::string> surface_of(const std::vector<Operation>& operations) {
    std::vector<std::string> commands;
    for (const Operation& op : operations) commands.emplace_back(op.name);
    std::vector<std::string> steps;
    for (const DoctorStep& step : doctor_steps()) steps.emplace_back(step.name);
    const auto tools = mcp::tool_definitions(operations, mcp::kProtocolVersions[0]);
    return {{"commands.txt", lines(commands)},
            {"tools.json", tools.dump(2) + "\n"},
            {"completion.txt", cli::completion_script(operations)},
            {"doctor.txt", lines(steps)}};
}

std::filesystem::path surface_dir() {
    return std::filesystem::path(ZIB_SOURCE_DIR) / "tests" / "surface";
}

std::string snapshot_text(const std::string& file) {
    return read_file(surface_dir() / file);
}

std::vector<std::string> snapshot_commands() {
    return lines_of(snapshot_text("commands.txt"));
}

std::vector<std::string> snapshot_doctor_steps() {
    return lines_of(snapshot_text("doctor.txt"));
}

nlohmann::ordered_json snapshot_tools() {
    // A missing file reads as the empty text, on which parse throws.
    return nlohmann::ordered_json::parse(snapshot_text("tools.json"));
}

std::vector<std::string> snapshot_tool_names() {
    std::vector<std::string> names;
    for (const auto& tool : snapshot_tools()) names.push_back(tool.at("name").get<std::string>());
    return names;
}

}  // namespace zib::test
