#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/env.h"
#include "common/text.h"

namespace zib {

std::optional<std::string> env_text(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* raw = _wgetenv(wide_name.c_str());
    if (raw == nullptr) return std::nullopt;
    // path_text converts UTF-16 to UTF-8 and refuses unpaired surrogates.
    return path_text(std::filesystem::path(std::wstring(raw)));
}

}  // namespace zib
