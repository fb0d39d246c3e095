// The parser of "git worktree prune --dry-run --verbose" output on arbitrary
// bytes. Every name comes from a "Removing" line, right after "worktrees/",
// and stops before any colon; CR LF line ends read like plain line feeds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "home/tracked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zib::fuzz;
    const std::string_view text = as_text(data, size);
    const auto names = zib::parse_prune_dry_run(text);

    std::size_t removing_lines = 0;
    for (std::size_t at = text.find("Removing"); at != std::string_view::npos;
         at = text.find("Removing", at + 1)) {
        ++removing_lines;
    }
    require(names.size() <= removing_lines, "at most one name per Removing line", text);
    for (const auto& name : names) {
        require(!name.empty(), "names are not empty", text);
        require(name.find(':') == std::string::npos, "a name stops before a colon", text);
        require(name.find_first_of(" \t\n\r\v\f") == std::string::npos,
                "a name holds no ASCII white space", text);
        require(text.find("worktrees/" + name) != std::string_view::npos,
                "a name follows worktrees/", text);
    }

    if (text.find('\r') == std::string_view::npos) {
        std::string crlf;
        for (const char c : text) {
            if (c == '\n') crlf.push_back('\r');
            crlf.push_back(c);
        }
        require(zib::parse_prune_dry_run(crlf) == names, "CR LF reads like LF", text);
    }
    return 0;
}
