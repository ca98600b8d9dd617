#pragma once

// How the process gives memory back after a burst of large photos. glibc's malloc raises its
// mmap threshold each time a large block is freed (up to 32 MiB), after which the blocks of
// the next photos (PNG bands, file contents, request bodies) come from the worker threads'
// arenas, which keep the freed pages: RSS stays up long after the burst.

namespace halvex {

// Fixes the threshold above which a block gets a mapping of its own (returned to the system
// the moment it is freed), and how much free memory a heap keeps at its top. Call once at
// program start, before the first photo.
void configureAllocator();

// Gives the free pages inside the allocator's arenas back to the system. Takes milliseconds
// after a burst: run it on the worker pool, never on the event loop.
void releaseFreedMemory();

} // namespace halvex
