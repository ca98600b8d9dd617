/*
 * Parses ISO 8601 style texts into microseconds or a QDateTime and writes times as UTC text. The
 * parser matches the shape first, then checks the ranges, and settles the zone last. Unreadable
 * input gives none and does not throw.
 */
#include "models/iso_time.h"

#include <QRegularExpression>

namespace halvex {

std::optional<qint64> parseIsoMicros(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)"
        R"(\s*(?:([zZ])|([+-])(\d{2}):?(\d{2})?)?$)"));
    // The groups are 1 to 3 date, 4 to 6 time, 7 fraction, 8 "Z", 9 to 11 offset. Time, seconds,
    // fraction and zone may each be left out.
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern checks digits only; a day such as 2023-02-30 is refused here.
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    qint64 fractionMicros = 0;
    if (!m.captured(7).isEmpty()) {
        // Padding and cutting to six digits turns the fraction into microseconds: ".5" gives
        // 500000, and ".1234567" gives 123456.
        const QString digits = (m.captured(7) + QStringLiteral("000000")).left(6);
        fractionMicros = digits.toLongLong();
    }
    const QTime time(hour, minute, second);
    QDateTime dt;
    if (!m.captured(8).isEmpty()) {
        dt = QDateTime(date, time, Qt::UTC);
    } else if (!m.captured(9).isEmpty()) {
        const int sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
        // Offset in seconds east of UTC: "-03:30" gives -(10,800 + 1,800) = -12,600.
        const int offset = sign * (m.captured(10).toInt() * 3600 + m.captured(11).toInt() * 60);
        dt = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    } else {
        // No zone in the text means the computer's local time.
        dt = QDateTime(date, time);
    }
    if (!dt.isValid())
        return std::nullopt;
    return dt.toMSecsSinceEpoch() * 1000 + fractionMicros;
}

std::optional<QDateTime> parseIsoDateTime(const QString &text)
{
    const auto micros = parseIsoMicros(text);
    if (!micros)
        return std::nullopt;
    // Division truncates towards zero, so times before 1970 need a step down to round to the
    // earlier millisecond: -1500 gives -1, then -2.
    qint64 ms = *micros / 1000;
    if (*micros % 1000 < 0)
        --ms;
    return QDateTime::fromMSecsSinceEpoch(ms);
}

QString toIsoUtc(const QDateTime &time)
{
    // The UTC text ends in "Z", which keeps parseIsoMicros() from reading it as local time.
    // Anything finer than a millisecond is not written.
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace halvex
