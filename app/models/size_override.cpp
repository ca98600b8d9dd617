#include "models/size_override.h"

#include <QStringList>

namespace halvex {

std::optional<SizeOverrideText> parseSizeOverride(const QString &text)
{
    SizeOverrideText result;
    QString size = text;
    if (size.endsWith(QLatin1String(":r"))) {
        result.rotate = true;
        size.chop(2);
    }
    const QStringList parts = size.split(QLatin1Char('x'));
    if (parts.size() != 2)
        return std::nullopt;
    bool okW = false;
    bool okH = false;
    // Plain decimal digits only: a sign or blanks would not be a pixel size.
    for (const auto &p : parts) {
        if (p.isEmpty())
            return std::nullopt;
        for (const QChar c : p) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
    }
    result.width = parts[0].toInt(&okW);
    result.height = parts[1].toInt(&okH);
    if (!okW || !okH || result.width <= 0 || result.height <= 0)
        return std::nullopt;
    return result;
}

} // namespace halvex
