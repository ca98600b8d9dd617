#include "platform/data_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace halvex {

QString dataFolderPath()
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        documents = QDir::homePath() + QStringLiteral("/Documents");
    return QDir(documents).filePath(QStringLiteral("pellora"));
}

QString databasePath(const QString &dataFolder)
{
    return QDir(dataFolder).filePath(QStringLiteral(".halvex.db"));
}

} // namespace halvex
