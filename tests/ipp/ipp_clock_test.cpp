// The IPP clock: its very first call (when no offset has been looked up yet) and the offset it
// reports. Built with the undefined-behaviour sanitizer, so an overflow in the first call's
// arithmetic fails the test instead of passing unnoticed.

#include "ipp/ipp_clock.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace halvex;

TEST(IppClock, FirstCallGivesTheLocalTimeWithItsOffset)
{
    // A zone three hours behind UTC all year, set before the clock's first call.
    setenv("TZ", "XYZ+3", 1);
    tzset();
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QDateTime first = ippLocalNow();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(first.offsetFromUtc(), -3 * 3600);
    EXPECT_GE(first.toMSecsSinceEpoch(), before);
    EXPECT_LE(first.toMSecsSinceEpoch(), after);
    // Later calls within the minute keep the offset and follow the clock.
    const QDateTime second = ippLocalNow();
    EXPECT_EQ(second.offsetFromUtc(), -3 * 3600);
    EXPECT_GE(second, first);
}
