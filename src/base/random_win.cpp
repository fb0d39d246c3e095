// Random bytes on Windows: the system's preferred generator.

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <climits>

#include "base/random.h"

namespace zib {

bool fill_random(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t chunk = out.size() - done > ULONG_MAX ? ULONG_MAX : out.size() - done;
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(chunk),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        done += chunk;
    }
    return true;
}

}  // namespace zib
