// UTF-8 and UTF-16 through the system's converters; error messages through
// FormatMessageW.

#include <windows.h>

#include <optional>

#include "base/win_text.h"

// Older headers lack it; the system has known it since Vista.
#ifndef WC_ERR_INVALID_CHARS
#define WC_ERR_INVALID_CHARS 0x80
#endif

namespace zib {

// Converts in two calls: the first has no buffer and only returns the length, the second fills a
// string of exactly that size. Empty input returns early because the converter treats a length of
// zero as an error. With flags 0, malformed bytes become U+FFFD.
std::wstring utf8_to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

namespace {

// nullopt means the conversion failed; empty input is a success and is answered first, since the
// converter fails on length zero. WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the
// measuring call, while flags 0 turn it into U+FFFD.
std::optional<std::string> convert_wide(std::wstring_view wide, DWORD flags) {
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, out.data(), n, nullptr, nullptr) !=
        n) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::string wide_to_utf8(std::wstring_view wide) {
    return convert_wide(wide, 0).value_or(std::string());
}

std::optional<std::string> wide_to_utf8_exact(std::wstring_view wide) {
    return convert_wide(wide, WC_ERR_INVALID_CHARS);
}

std::string system_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text = wide_to_utf8(std::wstring_view(buffer, n));
    // The system allocated this buffer, so it is released here, after the text was copied out.
    if (buffer != nullptr) ::LocalFree(buffer);
    // "Access is denied.\r\n" comes out as "Access is denied": the line break has to go first, or
    // the period would not be the last character.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

}  // namespace zib
