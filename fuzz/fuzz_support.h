#pragma once
// Shared by the fuzz targets: a failed property stops the run with a message
// on standard error, which libFuzzer reports as a crash with the input that
// caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zib::fuzz {

[[noreturn]] inline void property_failed(const char* what, std::string_view input) {
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size() < 400 ? input.size() : 400), input.data());
    std::abort();
}

inline void require(bool holds, const char* what, std::string_view input) {
    if (!holds) property_failed(what, input);
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zib::fuzz
