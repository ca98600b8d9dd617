#pragma once

// Detail lines: debug lines about every single request, which a busy station would write by
// the thousand. They are written only when HALVEX_LOG_DETAIL is set; a sink (a test's
// ScopedLogCapture) always sees them, as debug lines under the origin detailOrigin().

#include <QString>

namespace halvex::log {

void detail(const QString &line);
[[nodiscard]] QString detailOrigin();
// Whether a detail line goes anywhere: callers skip building it otherwise.
[[nodiscard]] bool detailWanted();

} // namespace halvex::log
