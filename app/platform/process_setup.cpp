// The process set-up every program of the station runs first (the host, the benchmarks), so
// that they all allocate the same way.

#include "platform/process_setup.h"
#include "platform/allocator.h"

namespace halvex {

void prepareProcess()
{
    configureAllocator();
}

} // namespace halvex
