#pragma once

// Per-event photo settings: size overrides, the copy folder (and the one set through the
// browser), the external submission source (its password in the credential store), the
// cloud auto-print rule, the cloud cursor and the cloud sync mode. Each lives in a small
// store keyed by the event code; this class is the one that reads and writes them.

#include "db/database.h"
#include "models/cloud_autoprint_config.h"
#include "models/photo_answers.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace halvex {

using SizeOverrides = QMap<QString, QString>;

// A cloud photo the poll left out of its batch after its tries (its image could not be
// fetched yet), kept with its event to be tried again on its own.
struct CloudPhotoRetry {
    CloudPhoto photo;           // as the cloud listed it
    bool initialBatch = false;  // listed in a batch that is stored without printing
    int tries = 0;              // failed tries since it was left out
    qint64 skippedAtMs = 0;     // when it was left out (milliseconds since the epoch)
    qint64 nextTryMs = 0;       // when it is tried next

    [[nodiscard]] db::Json toJson() const;
    // Throws for a record that is not one.
    [[nodiscard]] static CloudPhotoRetry fromJson(const db::Json &json);
};

class PhotoSettings
{
public:
    explicit PhotoSettings(std::shared_ptr<db::Database> db);

    // Size overrides. An invalid text is logged and ignored, not an error.
    QCoro::Task<SizeOverrides> getSizeOverrides(QString eventcode);
    QCoro::Task<void> setSizeOverride(QString eventcode, QString from, QString to);
    QCoro::Task<void> removeSizeOverride(QString eventcode, QString from);
    QCoro::Task<void> clearSizeOverrides(QString eventcode);
    // The overrides as stored, in their order: an object of texts. An invalid record is logged
    // and reads as none ({}), as for getSizeOverrides; a failing database throws.
    QCoro::Task<db::Json> storedSizeOverrides(QString eventcode);
    // Replaces all of them with the object (its entries checked by the caller).
    QCoro::Task<void> replaceSizeOverrides(QString eventcode, db::Json overrides);

    // The copy folder; nothing as path deletes it.
    QCoro::Task<std::optional<QString>> getMirrorPath(QString eventcode);
    QCoro::Task<void> setMirrorPath(QString eventcode, std::optional<QString> path);
    // The copy folder set through the browser (store "mirror-paths"; downloads are not copied
    // there); a record that is no text reads as none.
    QCoro::Task<std::optional<QString>> getWebMirrorPath(QString eventcode);
    QCoro::Task<void> setWebMirrorPath(QString eventcode, QString path);
    QCoro::Task<void> removeWebMirrorPath(QString eventcode);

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
    // The rule's record as stored, with any other members an older one holds; the default
    // rule's record when there is none or it is no object (getCloudAutoprintConfig reads the
    // default rule then too).
    QCoro::Task<db::Json> storedCloudAutoprintRule(QString eventcode);
    // Sets the members given in the stored record, keeping its others (a missing or invalid
    // record starts empty), and answers the record as stored.
    QCoro::Task<db::Json> mergeCloudAutoprintRule(QString eventcode, std::optional<QStringList> enabledTypes,
                                                  std::optional<int> additionalCopies);
    QCoro::Task<void> removeCloudAutoprintConfig(QString eventcode);
    // Everything kept for an event, for when the event itself goes: the cloud cursor, sync
    // mode and retry list, the external source (its password too), the size overrides, the
    // auto-print rule and the copy folder. The browser's copy folder is the browser's to remove.
    QCoro::Task<void> forgetEvent(QString eventcode);

    // The cloud photos waiting to be tried again, in the order they were left out; an
    // invalid entry is logged and dropped. Setting an empty list removes the record.
    QCoro::Task<QList<CloudPhotoRetry>> getCloudRetries(QString eventcode);
    QCoro::Task<void> setCloudRetries(QString eventcode, QList<CloudPhotoRetry> retries);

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

inline const QString webMirrorPathsStore = QStringLiteral("mirror-paths");
inline const QString externalSourcesStore = QStringLiteral("external-sources");
inline const QString cloudCursorStore = QStringLiteral("cloud");
// Per event {"photos": [CloudPhotoRetry records]}.
inline const QString cloudRetriesStore = QStringLiteral("cloud-retries");
inline const QString cloudSyncModeStore = QStringLiteral("cloud-sync-mode");

} // namespace halvex
