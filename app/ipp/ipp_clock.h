#pragma once

#include <QDateTime>

namespace halvex {

// The current local date and time as a fixed-offset date-time. Reading the local zone costs
// a look at the zone file on every call, so the offset from UTC is looked up at most once a
// minute; later arithmetic on the value needs no zone either.
QDateTime ippLocalNow();

} // namespace halvex
