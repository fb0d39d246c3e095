#pragma once
// Text helpers shared by every module: UTF-8 validity, lossy decoding,
// Unicode white-space trimming and the display form of paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zib {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the code point that starts at bytes[i] (i below bytes.size()):
// returns its length in bytes and sets cp, or returns 0 (cp unspecified) when
// the sequence there is not well-formed UTF-8 by the rules above.
std::size_t decode_utf8_at(std::string_view bytes, std::size_t i, char32_t& cp);

// The first `count` code points of the text; a byte that starts no
// well-formed sequence counts as one.
std::string_view first_code_points(std::string_view text, std::size_t count);

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing Unicode white space. The input must be valid
// UTF-8; invalid bytes are never treated as white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// Parses an unsigned 32-bit decimal number: an optional single "+", then one
// or more ASCII digits, value at most 4294967295. Nothing else is accepted.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// Parses an unsigned 64-bit decimal number: ASCII digits only (an optional
// single "+" is accepted), at least one digit.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The text for a terminal: every control character (C0, DEL and the C1 range
// U+0080..U+009F) is shown as a visible escape ("\x1b", "\u{85}") so that
// a name from the file system can never move the cursor, change colours or
// rewrite the screen; so are the characters that end a line or reorder one
// for some readers (U+2028, U+2029 and the bidirectional controls, as
// "\u{2028}"). Invalid UTF-8 bytes are shown as "\x" escapes too.
// Everything else, backslashes included, is unchanged.
std::string escape_for_terminal(std::string_view text);

// Outside text whose lines stay lines (a message), set apart from the lines
// around it: escaped as escape_for_terminal does but for line feeds and
// tabs, and every line, an empty one too, begins with `indent`. So no line
// of it can begin like a line that does not begin with the indent. No line
// feed at the end.
std::string indented_text(std::string_view text, std::string_view indent);

// A path as UTF-8 text, or nothing when it is not valid text.
std::optional<std::string> path_text(const std::filesystem::path& p);

// A path as UTF-8 text for display, invalid parts replaced by U+FFFD.
std::string path_display(const std::filesystem::path& p);

// Builds a path from UTF-8 text (on Windows the text is converted to UTF-16).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace zib
