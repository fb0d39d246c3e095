// Random bytes on POSIX systems: getrandom(2), which blocks only until the
// kernel's generator has been seeded once after boot.

#include <sys/random.h>

#include <cerrno>

#include "base/random.h"

namespace zib {

bool fill_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace zib
