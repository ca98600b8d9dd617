#pragma once

// Per-event photo settings: size overrides, the copy folder, the external submission
// source (its password in the credential store), the cloud auto-print rule, the cloud
// cursor and the cloud sync mode. Each lives in a small store keyed by the event code.

#include "db/database.h"
#include "models/cloud_autoprint_config.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace halvex {

using SizeOverrides = QMap<QString, QString>;

class PhotoSettings
{
public:
    explicit PhotoSettings(std::shared_ptr<db::Database> db);

    // Size overrides. An invalid text is logged and ignored, not an error.
    QCoro::Task<SizeOverrides> getSizeOverrides(QString eventcode);
    QCoro::Task<void> setSizeOverride(QString eventcode, QString from, QString to);
    QCoro::Task<void> removeSizeOverride(QString eventcode, QString from);
    QCoro::Task<void> clearSizeOverrides(QString eventcode);

    // The copy folder; nothing as path deletes it.
    QCoro::Task<std::optional<QString>> getMirrorPath(QString eventcode);
    QCoro::Task<void> setMirrorPath(QString eventcode, std::optional<QString> path);

    // The external source record {"url", "password", "enabled", "since"}, or nothing.
    QCoro::Task<std::optional<db::Json>> getExternalSource(QString eventcode);
    QCoro::Task<void> setExternalSource(QString eventcode, bool enabled, QString password, QString url);
    QCoro::Task<void> removeExternalSource(QString eventcode);
    // The password of a source record: the credential-store item, else an older record's "password".
    QCoro::Task<std::optional<QString>> externalSourcePassword(QString eventcode, db::Json record);
    // Moves passwords that older installations left in "external-sources" records into the
    // credential store and compacts the file so the clear text leaves it. Answers how many moved.
    QCoro::Task<int> migrateExternalSourcePasswords();

    QCoro::Task<CloudAutoprintConfig> getCloudAutoprintConfig(QString eventcode);
    QCoro::Task<void> setCloudAutoprintConfig(QString eventcode, CloudAutoprintConfig config);

    // The cloud cursor.
    QCoro::Task<bool> eventHasQueryTimestamp(QString eventcode);
    QCoro::Task<void> eventSetQueryTimestamp(QString eventcode, QDateTime time, bool autoprintNextBatch = true);
    QCoro::Task<void> eventSetQueryTimestampMicros(QString eventcode, qint64 microsSinceEpoch,
                                                   bool autoprintNextBatch = true);

    [[nodiscard]] CloudSyncMode getCloudSyncMode() const { return CloudSyncMode::allImages; }

    // The credential-store item of an event's external-source password.
    [[nodiscard]] static QString externalSourceCredentialItem(const QString &eventcode);
    // "2024-05-01T10:00:00.123Z", with three more digits when the microseconds are not 0.
    [[nodiscard]] static QString formatCursorTime(qint64 microsSinceEpoch);
    [[nodiscard]] static QString mirrorPathKey(const QString &eventcode) { return eventcode + QStringLiteral("-mirror-path"); }

private:
    std::shared_ptr<db::Database> m_db;
};

inline const QString externalSourcesStore = QStringLiteral("external-sources");
inline const QString cloudCursorStore = QStringLiteral("cloud");
inline const QString cloudSyncModeStore = QStringLiteral("cloud-sync-mode");

} // namespace halvex
