#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace halvex {

namespace {

// Blocks of this size and above are mapped on their own. Above most small and medium blocks
// (rows, zlib state, messages), below the PNG bands and the decoded images.
constexpr int largeBlockBytes = 1 << 20;
constexpr int trimThresholdBytes = 8 << 20;

} // namespace

void configureAllocator()
{
#if defined(__GLIBC__)
    // Setting it also stops the threshold from moving.
    mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
    // Free memory at the top of a heap is given back only beyond this. With the default of
    // 128 KiB, every request body read in slices of 256 KiB grew the heap and shrank it again,
    // and the event loop spent a third of a burst's arrivals faulting the same pages in anew.
    // What stays is given back when a burst is over (releaseFreedMemory).
    mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
#endif
}

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace halvex
