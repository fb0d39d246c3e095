/*
 * Checks, repairs, escapes and trims UTF-8 text, parses decimal numbers and converts file-system
 * paths to and from UTF-8. The functions that walk text share decode_one, whose length of 0 marks
 * an invalid sequence, and each decides what that means: is_valid_utf8 fails, utf8_lossy
 * substitutes U+FFFD, escaped prints the byte in hex, and the trimming functions keep it as
 * content. Since a length of 0 would not advance an index, a loop must step over bad bytes itself
 * or stop.
 */
#include "base/utf8.h"

#include <algorithm>
#include <limits>

namespace zib {
namespace {

// Decodes one code point at bytes[i]. Returns its length, or 0 when the
// sequence starting there is invalid.
std::size_t decode_one(std::string_view bytes, std::size_t i, char32_t& cp) {
    // Bytes are read as unsigned, because plain char may be signed and a non-ASCII byte would then
    // compare below 0x80. The caller must pass i < bytes.size(): b(0) is read before any length
    // check.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    const std::size_t left = bytes.size() - i;
    const unsigned char c0 = b(0);
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. Stray
    // continuation bytes and F5 to FF match no range and are refused.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
        cp = c0 & 0x1F;
        min = 0x80;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        cp = c0 & 0x0F;
        min = 0x800;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        cp = c0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives 0x110000,
    // past the last code point, and ED A0 80 gives the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Length of the maximal invalid prefix to replace by one U+FFFD, following
// the usual "maximal subpart" practice.
std::size_t invalid_run(std::string_view bytes, std::size_t i) {
    const auto c0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 1;
    // The range allowed for the second byte is narrower after four leads: E0 and F0 shut out
    // overlong forms, ED surrogates, F4 values past 0x10FFFF. Later bytes take the full range
    // again.
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t need = 0;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // The byte that breaks the sequence is not counted, so the caller tries it as a new start: E2
    // 82 41 gives 2, and the letter A survives. ED A0 80 gives 1, and its other two bytes are then
    // replaced one by one.
    for (std::size_t k = 1; k <= need && i + k < bytes.size(); ++k) {
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        if (c < lo || c > hi) break;
        lo = 0x80;
        hi = 0xBF;
        ++len;
    }
    return len;
}

}  // namespace

std::size_t decode_utf8_at(std::string_view bytes, std::size_t i, char32_t& cp) {
    return decode_one(bytes, i, cp);
}

// Cuts only between code points; an invalid byte counts as one. The result is a view into the
// caller's text and must not outlive it.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        char32_t cp = 0;
        at += std::max<std::size_t>(decode_one(text, at, cp), 1);
    }
    return text.substr(0, std::min(at, text.size()));
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < bytes.size()) {
        const std::size_t n = decode_one(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < bytes.size()) {
        const std::size_t n = decode_one(bytes, i, cp);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

namespace {

// Characters that end a line or change the order of what follows on some
// screens and to a reader that splits text into lines: the line and
// paragraph separators and the bidirectional controls.
bool breaks_or_reorders(char32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Writes the lowest `digits` hex digits, highest first, and drops anything above them, so the
// caller must ask for enough: 0x1b with 2 digits is shifted by 4, then by 0, giving "1b".
void append_hex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The text with what could steer a terminal, end a line or reorder one
// shown as escapes; with `indent`, line feeds and tabs stay as they are and
// every line begins with the indent.
std::string escaped(std::string_view text, const std::string_view* indent) {
    std::string out;
    out.reserve(text.size() + (indent != nullptr ? indent->size() : 0));
    if (indent != nullptr) out += *indent;
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < text.size()) {
        const std::size_t n = decode_one(text, i, cp);
        if (n == 0) {
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        // Carriage returns get no such exemption: with an indent, CR LF shows as \x0d followed by
        // a real line break.
        if (indent != nullptr && cp == '\n') {
            out += '\n';
            out += *indent;
        } else if (indent != nullptr && cp == '\t') {
            out += '\t';
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if ((cp >= 0x80 && cp <= 0x9F) || breaks_or_reorders(cp)) {
            out += "\\u{";
            // Four digits are enough, as the code points that reach this beyond 0xFF lie between
            // 0x061C and 0x2069.
            append_hex(out, cp, cp <= 0xFF ? 2 : 4);
            out += '}';
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace

std::string escape_for_terminal(std::string_view text) {
    return escaped(text, nullptr);
}

// The pointer, not the indent's length, switches the mode, so even an empty indent keeps line
// feeds and tabs real.
std::string indented_text(std::string_view text, std::string_view indent) {
    return escaped(text, &indent);
}

bool is_unicode_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start_white_space(std::string_view text) {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < text.size()) {
        const std::size_t n = decode_one(text, i, cp);
        // An invalid byte is not white space, so it ends the trimming and stays in the text.
        if (n == 0 || !is_unicode_white_space(cp)) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) {
    // Walk forward, remembering where the last non-white-space character ends.
    std::size_t i = 0, end = 0;
    char32_t cp = 0;
    while (i < text.size()) {
        std::size_t n = decode_one(text, i, cp);
        if (n == 0) {
            // Stepping a single byte lets white space right after a bad byte still be recognised
            // and trimmed.
            n = 1;
            end = i + 1;
        } else if (!is_unicode_white_space(cp)) {
            end = i + n;
        }
        i += n;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_end_white_space(trim_start_white_space(text));
}

// Accepts digits with one optional leading plus; a minus, white space, an empty text or a plus
// alone gives nullopt. Leading zeros are allowed.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen. After 1844674407370955161 a digit 5 just fits,
        // since (max - 5) / 10 equals that value; for a digit 6 the quotient is one less, and the
        // number is refused.
        if (value > (max - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Parsing in 64 bits first means 4294967296 is seen whole and refused, not wrapped to 0.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    const auto v = parse_u64_decimal(text);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Gives nullopt when the path has no exact UTF-8 form, so a returned text stands for that very
// path; path_display is the one that substitutes.
std::optional<std::string> path_text(const std::filesystem::path& p) {
#ifdef _WIN32
    const std::wstring& w = p.native();
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t cp = w[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
            // half is then skipped, or the next turn would refuse it as unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(w[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
#else
    const std::string& s = p.native();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
#endif
}

std::string path_display(const std::filesystem::path& p) {
#ifdef _WIN32
    if (auto t = path_text(p)) return *t;
    // Lone surrogates: rebuild component by component is not worth it here;
    // replace each unpaired surrogate with U+FFFD.
    std::wstring w = p.native();
    for (std::size_t i = 0; i < w.size(); ++i) {
        const bool high = w[i] >= 0xD800 && w[i] <= 0xDBFF;
        const bool low = w[i] >= 0xDC00 && w[i] <= 0xDFFF;
        if (high && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            // Steps over the low half of a good pair, which would otherwise be replaced as a lone
            // one.
            ++i;
        } else if (high || low) {
            w[i] = 0xFFFD;
        }
    }
    return path_text(std::filesystem::path(w)).value_or(std::string());
#else
    return utf8_lossy(p.native());
#endif
}

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
    // A path built from char8_t text is read as UTF-8, whereas on Windows plain char text would be
    // read in the system's code page.
    std::u8string u8(text.begin(), text.end());
    return std::filesystem::path(u8);
#else
    return std::filesystem::path(std::string(text));
#endif
}

}  // namespace zib
