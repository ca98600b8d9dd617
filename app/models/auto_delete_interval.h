#pragma once

// How old a photo may grow before auto-delete removes it. Stored by name.

#include <QString>

#include <optional>

namespace halvex {

enum class AutoDeleteInterval { never, oneDay, threeDays, oneWeek, oneMonth };

// "never", "oneDay", ...
[[nodiscard]] QString nameOf(AutoDeleteInterval interval);
[[nodiscard]] std::optional<AutoDeleteInterval> autoDeleteIntervalFromName(const QString &name);
// "Never", "1 Day", "3 Days", "1 Week", "1 Month".
[[nodiscard]] QString displayName(AutoDeleteInterval interval);
// The age in seconds beyond which photos go; none for never.
[[nodiscard]] std::optional<qint64> ageSeconds(AutoDeleteInterval interval);

} // namespace halvex
