#include "ipp_clock.h"

#include <limits>

namespace halvex {

QDateTime ippLocalNow()
{
    static qint64 offsetCheckedAt = std::numeric_limits<qint64>::min();
    static int offsetSeconds = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - offsetCheckedAt > 60'000 || now < offsetCheckedAt) {
        offsetSeconds = QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc();
        offsetCheckedAt = now;
    }
    return QDateTime::fromMSecsSinceEpoch(now, Qt::OffsetFromUTC, offsetSeconds);
}

} // namespace halvex
