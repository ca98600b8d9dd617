/*
 * Sets the Qt Quick Controls style, which Qt accepts only before Controls are first loaded.
 */
#include "widgets/common/view_items.h"

#include <QQuickStyle>

extern "C" void halvex_prepare_view_items()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
}
