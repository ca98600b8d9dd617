#include "platform/local_files.h"

#include <QFileInfo>

namespace halvex {

QString LocalFiles::existingFilePath(const QUrl &url)
{
    const QString path = url.isLocalFile() ? url.toLocalFile() : (url.scheme().isEmpty() ? url.path() : QString());
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    return info.exists() && info.isFile() ? info.absoluteFilePath() : QString();
}

QString LocalFiles::fileName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace halvex
