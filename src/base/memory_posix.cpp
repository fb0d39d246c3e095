#include "base/memory.h"

#include <algorithm>
#include <climits>
#include <cstdlib>  // defines __GLIBC__ with the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zib {

void return_large_blocks_when_freed(std::size_t bytes) {
#if defined(__GLIBC__)
    // A fixed mapping threshold also fixes the trimming threshold at its
    // default: neither grows with the blocks freed.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
#else
    (void)bytes;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    // Every heap gives back the free pages in its middle, the main one also
    // those at its end.
    (void)::malloc_trim(0);
#endif
}

}  // namespace zib
