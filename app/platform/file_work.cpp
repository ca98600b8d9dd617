#include "platform/file_work.h"

#include "platform/worker_pool.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace halvex {

void removeFilesOffLoop(QStringList paths)
{
    paths.removeAll(QString());
    if (paths.isEmpty())
        return;
    startDetachedOnWorkerPool([paths = std::move(paths)] {
        for (const QString &path : paths)
            QFile::remove(path);
    });
}

bool removeFileOffLoop(const QString &path)
{
    if (path.isEmpty())
        return false;
    static QAtomicInteger<quint64> counter;
    // A hidden name beside it: folder listings no longer show the file.
    const QFileInfo info(path);
    const QString aside = info.path() + QStringLiteral("/.") + info.fileName()
                          + QStringLiteral(".removing-%1-%2")
                                .arg(QCoreApplication::applicationPid())
                                .arg(counter.fetchAndAddRelaxed(1));
    // rename() replaces a leftover of the same name, so this cannot fail for that reason.
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
        return QFile::remove(path);
    removeFilesOffLoop({aside});
    return true;
}

void syncFilesOffLoop(QStringList paths)
{
    paths.removeAll(QString());
    if (paths.isEmpty())
        return;
    startDetachedOnWorkerPool([paths = std::move(paths)] {
        for (const QString &path : paths) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ::fdatasync(fd);
            ::close(fd);
        }
    });
}

} // namespace halvex
