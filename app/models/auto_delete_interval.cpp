/*
 * Looks up the stored name, label and age of an auto-delete choice in one constant table. A choice
 * finds its row by position, and a stored name finds its choice by a search through the rows.
 */
#include "models/auto_delete_interval.h"

#include <array>

namespace halvex {

namespace {

struct IntervalFacts {
    AutoDeleteInterval value;
    const char *name;
    const char *display;
    qint64 seconds;  // 0: nothing is deleted
};

// The rows must stand in the enum's declaration order, because factsOf() indexes by the enum
// value. A month counts as 30 days: 30 * 86,400 = 2,592,000.
constexpr std::array<IntervalFacts, 5> kIntervals{{
    {AutoDeleteInterval::never, "never", "Never", 0},
    {AutoDeleteInterval::oneDay, "oneDay", "1 Day", 86'400},
    {AutoDeleteInterval::threeDays, "threeDays", "3 Days", 259'200},
    {AutoDeleteInterval::oneWeek, "oneWeek", "1 Week", 604'800},
    {AutoDeleteInterval::oneMonth, "oneMonth", "1 Month", 2'592'000},
}};

const IntervalFacts &factsOf(AutoDeleteInterval interval)
{
    return kIntervals[static_cast<size_t>(interval)];
}

} // namespace

QString nameOf(AutoDeleteInterval interval)
{
    return QString::fromLatin1(factsOf(interval).name);
}

std::optional<AutoDeleteInterval> autoDeleteIntervalFromName(const QString &name)
{
    // The match is exact and case-sensitive, so "Never" or an empty text gives none.
    for (const auto &facts : kIntervals) {
        if (name == QLatin1String(facts.name))
            return facts.value;
    }
    return std::nullopt;
}

QString displayName(AutoDeleteInterval interval)
{
    return QString::fromLatin1(factsOf(interval).display);
}

std::optional<qint64> ageSeconds(AutoDeleteInterval interval)
{
    const qint64 seconds = factsOf(interval).seconds;
    // The table's 0 becomes none, so that a caller cannot mistake it for an age limit of zero
    // seconds.
    return seconds > 0 ? std::optional<qint64>(seconds) : std::nullopt;
}

} // namespace halvex
