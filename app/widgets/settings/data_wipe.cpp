/*
 * Runs the reset as a coroutine over callbacks supplied by the caller, then removes the data
 * folder after checking that the path really names it.
 */
#include "widgets/settings/data_wipe.h"

#include "platform/log.h"

#include <QDir>
#include <QFileInfo>

#include <exception>

namespace halvex {

bool deleteDataFolder(const QString &path)
{
    // A path that does not exist counts as success, so a repeated wipe does not fail here.
    const QFileInfo info(path);
    if (!info.exists())
        return true;
    // The data folder is always ".../pellora"; anything else is not ours to delete.
    if (path.isEmpty() || info.fileName() != QLatin1String("pellora") || !info.isDir() || info.isSymLink() ||
        info.absoluteFilePath() == QDir::rootPath() || info.absoluteFilePath() == QDir::homePath()) {
        log::debug(QStringLiteral("Failed to delete directory: not the data folder: ") + path);
        return false;
    }
    // removeRecursively removes links to folders without entering them.
    if (!QDir(info.absoluteFilePath()).removeRecursively()) {
        log::debug(QStringLiteral("Failed to delete directory: ") + path);
        return false;
    }
    return true;
}

// The steps are taken by value so that the callbacks live in the coroutine's frame while it is
// suspended.
QCoro::Task<void> wipeApplicationData(WipeSteps steps)
{
    if (steps.isSignedIn && steps.isSignedIn())
        co_await steps.logout();
    if (steps.closeDatabase) {
        try {
            co_await steps.closeDatabase();
        } catch (const std::exception &e) {
            log::debug(QStringLiteral("[ui] Closing the database failed: ") + QString::fromUtf8(e.what()));
        }
    }
    // The result is not used: the application closes even when the folder could not be deleted.
    deleteDataFolder(steps.dataFolder);
    if (steps.closeApplication)
        steps.closeApplication();
}

} // namespace halvex
