#include "open_file.h"

#include <QDesktopServices>
#include <QUrl>

namespace halvex {

QCoro::Task<void> openFile(QString path)
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("file://") + path));
    co_return;
}

} // namespace halvex
