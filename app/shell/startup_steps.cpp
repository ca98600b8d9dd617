#include "shell/startup_steps.h"

#include "db/database.h"
#include "platform/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>

namespace halvex {

PackageInfo PackageInfo::current()
{
    return PackageInfo{QStringLiteral(HALVEX_VERSION), QStringLiteral(HALVEX_BUILD_NUMBER)};
}

QCoro::Task<QString> getDeviceId(db::Database &database)
{
    const auto stored = co_await database.get(db::mainStore, QStringLiteral("device_id"));
    if (stored && stored->is_string())
        co_return QString::fromStdString(stored->get<std::string>());
    // A record that is not text is still this installation's identifier: it is kept and
    // answered in its JSON form, so the analytics client and the cloud login stay the same.
    if (stored)
        co_return QString::fromStdString(stored->dump());
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    co_await database.put(db::mainStore, QStringLiteral("device_id"), db::Json(id.toStdString()));
    co_return id;
}

QCoro::Task<bool> checkAppVersion(db::Database &database, const QString &versionText,
                                  std::function<QCoro::Task<void>()> clearLogin)
{
    const auto stored = co_await database.get(db::mainStore, QStringLiteral("app_version"));
    bool cleared = false;
    if (stored && stored->is_string() && QString::fromStdString(stored->get<std::string>()) != versionText) {
        // After an update the operator signs in again; a failure here must not stop start-up.
        try {
            if (clearLogin)
                co_await clearLogin();
            cleared = true;
        } catch (const std::exception &e) {
            log::debug(QStringLiteral("[startup] clearing the login after an update failed: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    co_await database.put(db::mainStore, QStringLiteral("app_version"), db::Json(versionText.toStdString()));
    co_return cleared;
}

QString writeCrashLog(const QString &errorText)
{
    const QString name = QStringLiteral("crash-log-%1.txt").arg(QDateTime::currentMSecsSinceEpoch());
    QFile file(QDir::current().filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(errorText.toUtf8());
    return name;
}

} // namespace halvex
