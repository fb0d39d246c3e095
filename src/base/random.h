#pragma once
// Random bytes from the operating system's generator, for keys that must
// not be guessed (a listener's proof key) and ids that must not collide (a
// message's key). Platform code is in random_posix.cpp and random_win.cpp.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace zib {

// Fills `out` from the system's generator; false when it could not.
bool fill_random(std::span<unsigned char> out);

// `bytes` random bytes as lowercase hex (two digits a byte); nothing when
// the system's generator failed.
std::optional<std::string> random_hex(std::size_t bytes);

}  // namespace zib
