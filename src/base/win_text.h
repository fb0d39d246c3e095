#pragma once
// Text across the Windows boundary: the system speaks UTF-16, this program
// UTF-8. Windows only; windows.h stays out of this header.

#include <optional>
#include <string>
#include <string_view>

namespace zib {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring utf8_to_wide(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. For names that must
// round-trip, path_text (utf8.h) refuses such text instead.
std::string wide_to_utf8(std::wstring_view wide);

// UTF-16 to UTF-8, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> wide_to_utf8_exact(std::wstring_view wide);

// The system's message for a Windows or Winsock error code, without its
// trailing white space and final full stop; "system error <code>" when the
// system has none.
std::string system_error_text(unsigned long code);

}  // namespace zib
