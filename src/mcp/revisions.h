#pragma once
// The protocol revisions the MCP server speaks, and what each brings. A
// revision is a date, so revisions follow each other as their texts sort.

#include <string_view>

namespace zib::mcp {

// The protocol revisions the server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                         "2025-03-26", "2024-11-05"};
// From this revision on there is no handshake: each request names its
// revision and the client's capabilities in its "_meta", and results say
// their kind (resultType) and how long they may be kept (ttlMs, cacheScope).
// Older revisions begin with initialize.
inline constexpr std::string_view kStatelessSince = "2026-07-28";
// From this revision on, the server's implementation carries a description
// and schemas without "$schema" are JSON Schema 2020-12; arguments a known
// tool refuses are the tool's error, not the protocol's.
inline constexpr std::string_view kDescriptionSince = "2025-11-25";
// From this revision on, the implementation carries a title.
inline constexpr std::string_view kTitleSince = "2025-06-18";
// From this revision on, tools declare an output schema and results carry
// structuredContent.
inline constexpr std::string_view kStructuredSince = "2025-06-18";
// From this revision on, tools carry annotations.
inline constexpr std::string_view kAnnotationsSince = "2025-03-26";

// Whether `revision` is `since` or a later one.
constexpr bool revision_at_least(std::string_view revision, std::string_view since) {
    return revision.compare(since) >= 0;
}

// Whether requests of `revision` come without a handshake.
constexpr bool is_stateless(std::string_view revision) {
    return revision_at_least(revision, kStatelessSince);
}

constexpr bool is_known_revision(std::string_view revision) {
    for (const std::string_view known : kProtocolVersions) {
        if (revision == known) return true;
    }
    return false;
}

}  // namespace zib::mcp
