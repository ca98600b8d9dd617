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

} // namespace

void configureAllocator()
{
#if defined(__GLIBC__)
    // Setting it also stops the threshold from moving; the trim threshold keeps its default.
    mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
#endif
}

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace halvex
