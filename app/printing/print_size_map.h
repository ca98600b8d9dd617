#pragma once

#include "models/print_types.h"

#include <QList>

#include <map>

namespace halvex {

// The enabled print sizes of a printer per mode; a mode without sizes has no entry.
using PrintSizeMap = std::map<PrintMode, QList<PrintSizePtr>>;

} // namespace halvex
