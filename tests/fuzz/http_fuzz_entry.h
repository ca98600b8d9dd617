#pragma once

#include <cstddef>
#include <cstdint>

namespace halvex::http::fuzz {

// Feeds one input, as client bytes in pieces, through a connection and a small pipeline, and
// checks what comes back: a well-formed stream of complete answers, one per answered request,
// nothing after an answer that closes. Breaks off the process (abort) when a check fails.
// Needs a QCoreApplication.
void runOne(const uint8_t *data, size_t size);

} // namespace halvex::http::fuzz
