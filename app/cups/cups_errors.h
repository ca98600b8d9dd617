#pragma once

#include <stdexcept>

namespace halvex::cups {

// CUPS could not be asked (server down, unreachable or not answering in time), or refused
// the question.
class CupsUnavailableError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace halvex::cups
