#include "ipp/ipp_clock.h"

#include <optional>

namespace halvex {

QDateTime ippLocalNow()
{
    static std::optional<qint64> offsetCheckedAt;
    static int offsetSeconds = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // No look yet, a minute gone, or the clock went back.
    if (!offsetCheckedAt || now - *offsetCheckedAt > 60'000 || now < *offsetCheckedAt) {
        offsetSeconds = QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc();
        offsetCheckedAt = now;
    }
    return QDateTime::fromMSecsSinceEpoch(now, Qt::OffsetFromUTC, offsetSeconds);
}

} // namespace halvex
