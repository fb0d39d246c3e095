#include "base/memory.h"

#include <malloc.h>

namespace zib {

void return_large_blocks_when_freed(std::size_t /*bytes*/) {
    // The system heap maps large blocks on their own already.
}

void release_free_memory() {
    // The C runtime's heap gives its free blocks back to the system.
    (void)::_heapmin();
}

}  // namespace zib
