#pragma once

namespace halvex {

// Sets up the process before anything else runs (first thing in main, before any thread):
// how memory is allocated and given back.
void prepareProcess();

} // namespace halvex
