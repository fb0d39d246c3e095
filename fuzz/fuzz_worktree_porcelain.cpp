// The parser of "git worktree list --porcelain" output on arbitrary bytes.
// Each entry has a path, no more entries come out than there are blocks,
// and line ends written as CR LF read exactly like plain line feeds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "home/tracked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zib::fuzz;
    const std::string_view text = as_text(data, size);
    const auto entries = zib::parse_worktree_porcelain(text);

    std::size_t blocks = 1;
    for (std::size_t at = text.find("\n\n"); at != std::string_view::npos;
         at = text.find("\n\n", at + 2)) {
        ++blocks;
    }
    // CR LF pairs become single line feeds before the split, which can only
    // make blocks; a bound that ignores them would be wrong, so count after
    // the same normalisation.
    std::string normalized;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized.push_back(text[i]);
    }
    std::size_t normalized_blocks = 1;
    for (std::size_t at = normalized.find("\n\n"); at != std::string::npos;
         at = normalized.find("\n\n", at + 2)) {
        ++normalized_blocks;
    }
    require(entries.size() <= std::max(blocks, normalized_blocks), "at most one entry per block",
            text);
    for (const auto& e : entries) {
        require(!e.path.empty(), "every entry has a path", text);
        require(text.find(e.path) != std::string_view::npos, "the path is taken from the text",
                text);
        if (e.branch) {
            require(text.find("branch " + *e.branch) != std::string_view::npos,
                    "the branch is taken from a branch line", text);
        }
    }

    // Without carriage returns of its own, the text read with CR LF line
    // ends gives the same entries.
    if (text.find('\r') == std::string_view::npos) {
        std::string crlf;
        for (const char c : text) {
            if (c == '\n') crlf.push_back('\r');
            crlf.push_back(c);
        }
        require(zib::parse_worktree_porcelain(crlf) == entries, "CR LF reads like LF", text);
    }
    return 0;
}
