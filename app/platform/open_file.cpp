#include "platform/open_file.h"

#include <QDesktopServices>
#include <QUrl>

namespace halvex {

QCoro::Task<void> openFile(QString path)
{
    // The URL is made from the path, not pasted after "file://": "#", "?" and "%" in a
    // folder name are part of the name, not a fragment, a query or an escape.
    const QUrl url = QUrl::fromLocalFile(path);
    if (!QDesktopServices::openUrl(url))
        throw OpenFileError(QStringLiteral("Could not open %1").arg(path).toStdString());
    co_return;
}

} // namespace halvex
