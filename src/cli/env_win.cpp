// Environment variables on Windows: read from the process environment block
// as UTF-16, so that an empty value is told apart from an unset variable and
// a change made by SetEnvironmentVariableW is seen at once.

#include <windows.h>

#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "cli/env.h"

namespace zib {

std::optional<std::string> env_text(const char* name) {
    // Variable names are ASCII.
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        // Too small: n is the size needed, terminator included.
        value.resize(n);
    }
    // path_text converts UTF-16 to UTF-8 and refuses unpaired surrogates.
    return path_text(std::filesystem::path(value));
}

}  // namespace zib
