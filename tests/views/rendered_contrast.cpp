#include "rendered_contrast.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>

namespace halvex::test {

namespace {

double luminance(QRgb rgb)
{
    auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

double contrastRatio(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

QVariantMap readRenderedContrast(QQuickItem *item)
{
    if (!item || !item->window())
        return {};
    const QImage shot = item->window()->grabWindow();
    const qreal ratio = shot.devicePixelRatio();
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect pixels = QRect(int(area.x() * ratio), int(area.y() * ratio), int(area.width() * ratio),
                               int(area.height() * ratio)).intersected(shot.rect());
    QHash<QRgb, int> counts;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            ++counts[shot.pixel(x, y) | 0xff000000u];
    if (counts.isEmpty())
        return {};
    QRgb background = counts.constBegin().key();
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        if (it.value() > counts.value(background))
            background = it.key();
    QRgb foreground = background;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        if (contrastRatio(it.key(), background) > contrastRatio(foreground, background))
            foreground = it.key();
    return {{QStringLiteral("background"), QColor(background).name()},
            {QStringLiteral("foreground"), QColor(foreground).name()},
            {QStringLiteral("ratio"), contrastRatio(foreground, background)}};
}

} // namespace halvex::test
