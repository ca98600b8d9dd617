#pragma once

// ISO-8601 times as the cloud writes them, with microsecond precision.

#include <QDateTime>
#include <QString>

#include <optional>

namespace halvex {

// "2024-05-01", "2024-05-01T10:00", "2024-05-01 10:00:00.123456Z", "...+02:00": microseconds
// since the epoch; a time without zone is local time. Nothing when the text is no such time.
[[nodiscard]] std::optional<qint64> parseIsoMicros(const QString &text);
[[nodiscard]] std::optional<QDateTime> parseIsoDateTime(const QString &text);

// UTC text with milliseconds: "2024-05-01T10:00:00.123Z".
[[nodiscard]] QString toIsoUtc(const QDateTime &time);

} // namespace halvex
