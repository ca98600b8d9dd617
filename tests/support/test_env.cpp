/*
 * Gives tests emptied folders below HOME, paths into the source tree, and a wait that keeps Qt
 * events flowing.
 */
#include "test_env.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <cstdlib>

namespace halvex::test {

QString tempRoot()
{
    return QString::fromLocal8Bit(qgetenv("HOME"));
}

QString freshDir(const QString &name)
{
    QDir dir(tempRoot() + QStringLiteral("/") + name);
    // Leftovers go first, so a second call with the same name empties the folder the first call
    // returned.
    dir.removeRecursively();
    QDir().mkpath(dir.path());
    return dir.path();
}

bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!predicate()) {
        // Asked once more at expiry, so a condition met just after the loop's check still counts.
        if (deadline.hasExpired())
            return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

QString sourcePath(const QString &relative)
{
    QString root = QString::fromLocal8Bit(qgetenv("HALVEX_SOURCE_DIR"));
    if (root.isEmpty())
        root = QStringLiteral(HALVEX_SOURCE_DIR);
    return root + QStringLiteral("/") + relative;
}

} // namespace halvex::test
