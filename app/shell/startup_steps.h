#pragma once

// The small steps of start-up that stand on their own: the installation's device
// identifier, the application version record and crash logs.

#include "platform/data_paths.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace halvex {

namespace db {
class Database;
}

// The application's version and build number.
struct PackageInfo {
    Q_GADGET
    Q_PROPERTY(QString version MEMBER version CONSTANT)
    Q_PROPERTY(QString buildNumber MEMBER buildNumber CONSTANT)
public:
    QString version;
    QString buildNumber;

    // The version and the build number joined by "." (2.4.1 and 57 give 2.4.1.57).
    [[nodiscard]] QString versionText() const { return version + QLatin1Char('.') + buildNumber; }

    // What this build reports.
    static PackageInfo current();
};

// Reads "_main"/"device_id" (a stored value that is not text answers its JSON form); on
// first use makes a random version-4 UUID and stores it.
QCoro::Task<QString> getDeviceId(db::Database &database);

// Compares the version text with "_main"/"app_version"; when a different one is stored,
// runs clearLogin (its failure is ignored). Then stores the current text. Answers whether
// the login was cleared.
QCoro::Task<bool> checkAppVersion(db::Database &database, const QString &versionText,
                                  std::function<QCoro::Task<void>()> clearLogin);

// Writes one crash log, "crash-log-<ms since epoch>.txt" in the working directory,
// holding the error's text; answers the file name (empty when it could not be written).
QString writeCrashLog(const QString &errorText);

} // namespace halvex
