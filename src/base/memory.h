#pragma once
// Giving memory that was freed back to the system, for a long-running
// process that handles large texts now and then: without this the
// allocator keeps what it once held (large blocks freed in the middle of
// its heaps, or in the heap of another thread) for later. Platform code is
// in memory_posix.cpp and memory_win.cpp.

#include <cstddef>

namespace zib {

// From now on every block of `bytes` or more is mapped on its own and goes
// back to the system as soon as it is freed; the heaps give back what is
// free at their end. (By default the allocator raises that size to the
// largest block freed so far, and keeps such blocks in its heaps.)
void return_large_blocks_when_freed(std::size_t bytes);

// Returns the free memory the allocator still holds to the system, as far
// as it can; nothing where it cannot.
void release_free_memory();

}  // namespace zib
