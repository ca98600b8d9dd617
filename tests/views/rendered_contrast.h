#pragma once

// Contrast as a person sees it: read from the pixels the window drew.

#include <QQuickItem>
#include <QVariantMap>

namespace halvex::test {

// {background, foreground, ratio} inside the item's rectangle: the commonest colour, the
// pixel that stands out most from it, and their contrast ratio (WCAG 2, 1 to 21).
QVariantMap readRenderedContrast(QQuickItem *item);

} // namespace halvex::test
