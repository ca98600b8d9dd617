#pragma once

// The owner of the photo store and of every photo intake: the cloud poll of the watched
// events, the poll of the enabled companion devices and the poll of the events' external
// submission sources, each on its own timer (a tick is skipped while the previous one of
// its kind runs), the downloads into the event folders, and the hourly auto-delete of old
// photos. It also offers the per-event photo settings.

#include "sources/photo_settings.h"
#include "sources/photo_store.h"
#include "db/database.h"
#include "models/auto_delete_interval.h"
#include "models/cloud_autoprint_config.h"
#include "models/device.h"
#include "models/photo.h"
#include "models/photo_answers.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace halvex {

class DevicesController;
class EventsController;
class PelloraApiController;
class PrintController;
class RemoteConfig;

class PhotoController : public QObject
{
    Q_OBJECT
    /// The current page of photos as stored records (newest first); null until the first load.
    Q_PROPERTY(QVariant photos READ photosValue NOTIFY photosChanged)
    /// Whether a device, cloud or external-source poll is running.
    Q_PROPERTY(bool isPollingDevices READ pollingDevices NOTIFY pollingChanged)
    Q_PROPERTY(bool isPollingCloud READ pollingCloud NOTIFY pollingChanged)
    Q_PROPERTY(bool isPollingExternal READ pollingExternal NOTIFY pollingChanged)
    /// The auto-delete age by name ("never", "oneDay", "threeDays", "oneWeek", "oneMonth"); stored on every change.
    Q_PROPERTY(QString autoDeleteInterval READ autoDeleteIntervalName WRITE setAutoDeleteIntervalName NOTIFY autoDeleteIntervalChanged)
    /// The choices for the settings screen: [{name, displayName}], in order.
    Q_PROPERTY(QVariantList autoDeleteIntervals READ autoDeleteIntervalChoices CONSTANT)

public:
    // --- what the views call (the per-event settings are the events controller's) -----------

    // Removes a photo record (the shape of `photos`) with its file.
    Q_INVOKABLE halvex::PendingOperation *deletePhoto(const QVariantMap &photo);
    // The distinct "WxH" sizes of the event's photos: a list of texts.
    Q_INVOKABLE halvex::PendingOperation *uniquePhotoSizes(const QString &eventcode);
    // The stored record of a file id (null when none).
    Q_INVOKABLE halvex::PendingOperation *getPhotoRecord(const QString &fileId);

    // The knobs tests turn; the defaults are the product's.
    struct Options {
        // The folder that holds the event folders (".../Documents/pellora" when empty).
        QString dataFolder;
        std::chrono::milliseconds autoDeletePeriod{3'600'000};
        std::chrono::milliseconds firstAutoDeleteDelay{10'000};
        // The whole download, body included, must arrive within this.
        std::chrono::milliseconds downloadTimeout{30'000};
        std::chrono::milliseconds cloudRequestTimeout{10'000};
        std::chrono::milliseconds deviceRequestTimeout{10'000};
        std::chrono::milliseconds externalRequestTimeout{10'000};
        // A cloud photo that fails this many polls in a row is left out of its batch (logged)
        // and the event's cursor moves past it; it goes on the event's stored retry list.
        int cloudPhotoTries = 3;
        // A photo on the retry list is tried again this long after it was left out, then after
        // twice as long each time, up to the longest delay, while its event is watched; it is
        // given up once cloudRetryFor has passed since it was left out.
        std::chrono::milliseconds cloudRetryFirstDelay{30'000};
        std::chrono::milliseconds cloudRetryLongestDelay{30 * 60'000};
        std::chrono::milliseconds cloudRetryFor{24 * 3'600'000};
        // Answers larger than this are refused (a peer cannot fill the memory).
        qint64 maxDownloadBytes = 200LL * 1024 * 1024;
        qint64 maxAnswerBytes = 32LL * 1024 * 1024;
        // TLS settings of the HTTPS requests (the system's when none; tests trust their own CA).
        std::optional<QSslConfiguration> sslConfiguration;
        // The current time in microseconds since the epoch (the system clock when empty).
        std::function<qint64()> clockMicros;
        // Start the poll timers and the auto-delete schedule at construction.
        bool startTimers = true;
    };

    // Reads "_main" "autoDeleteInterval" and builds the controller.
    static QCoro::Task<std::unique_ptr<PhotoController>> create(std::shared_ptr<RemoteConfig> remoteConfig,
                                                                PelloraApiController *apiController,
                                                                std::shared_ptr<db::Database> db,
                                                                DevicesController *devicesController,
                                                                EventsController *eventsController,
                                                                PrintController *printController);
    static QCoro::Task<std::unique_ptr<PhotoController>> create(std::shared_ptr<RemoteConfig> remoteConfig,
                                                                PelloraApiController *apiController,
                                                                std::shared_ptr<db::Database> db,
                                                                DevicesController *devicesController,
                                                                EventsController *eventsController,
                                                                PrintController *printController, Options options);
    ~PhotoController() override;

    // --- the photo store ---------------------------------------------------------------

    // Stores the photo unless its file id is stored; answers whether it was stored.
    QCoro::Task<bool> addPhoto(Photo photo);
    // Shows pageSize photos of the event, newest first, from pageSize * page.
    Q_INVOKABLE void get(const QString &eventcode, int pageSize, int page);
    QCoro::Task<std::optional<Photo>> getPhoto(QString fileId);
    // Removes the photo's record and file.
    QCoro::Task<void> deletePhoto(Photo photo);
    QCoro::Task<QStringList> getUniquePhotoSizes(QString eventcode);
    QCoro::Task<void> updatePhotoReprint(QString fileId, qint64 timeMicros, int copies);
    Q_INVOKABLE void clearCachedFileIds(const QString &eventcode);
    QCoro::Task<void> refresh();

    // --- per-event settings ------------------------------------------------------------

    QCoro::Task<SizeOverrides> getSizeOverrides(QString eventcode);
    QCoro::Task<void> setSizeOverride(QString eventcode, QString from, QString to);
    QCoro::Task<void> removeSizeOverride(QString eventcode, QString from);
    QCoro::Task<void> clearSizeOverrides(QString eventcode);
    QCoro::Task<std::optional<QString>> getMirrorPath(QString eventcode);
    QCoro::Task<void> setMirrorPath(QString eventcode, std::optional<QString> path);
    QCoro::Task<std::optional<db::Json>> getExternalSource(QString eventcode);
    QCoro::Task<void> setExternalSource(QString eventcode, bool enabled, QString password, QString url);
    QCoro::Task<void> removeExternalSource(QString eventcode);
    QCoro::Task<CloudAutoprintConfig> getCloudAutoprintConfig(QString eventcode);
    QCoro::Task<void> setCloudAutoprintConfig(QString eventcode, CloudAutoprintConfig config);
    QCoro::Task<bool> eventHasQueryTimestamp(QString eventcode);
    QCoro::Task<void> eventSetQueryTimestamp(QString eventcode, QDateTime time, bool autoprintNextBatch = true);
    [[nodiscard]] CloudSyncMode getCloudSyncMode() const { return CloudSyncMode::allImages; }

    // --- intake (the timers' work; public for the tests) -------------------------------

    // One tick of each poll; a tick returns at once while the previous one of its kind runs.
    QCoro::Task<void> pollDevices();
    QCoro::Task<void> pollCloudEvents();
    QCoro::Task<void> pollExternalSources();
    QCoro::Task<void> pollDevice(Device device);
    QCoro::Task<void> pollCloud(QString eventcode);
    QCoro::Task<void> pollExternal(QString eventcode, db::Json record);
    // Deletes the photos older than the auto-delete age.
    QCoro::Task<void> runAutoDelete();
    // Downloads one image into the event's folder (and its copy folder); answers the local
    // path, or none on any failure. Each photo has a file of its own: the photo stored under
    // `fileId` keeps its file, another photo's name is told apart ("001-2.jpg").
    QCoro::Task<std::optional<QString>> downloadPhoto(QUrl uri, QString name, QString eventcode, QString fileId = {});
    QCoro::Task<std::optional<QString>> downloadDevicePhoto(Device device, QString address, QString eventcode,
                                                            QString fileId = {});
    // The pixel size from the file's header, else the cloud metadata, else 0x0.
    [[nodiscard]] static QSize getCloudPhotoSize(const CloudPhoto &photo, const QString &localPath);

    // Stops every timer and pending one-shot work; running polls finish on their own
    // without touching the controller's state.
    void dispose();
    [[nodiscard]] bool isDisposed() const { return m_disposed; }

    [[nodiscard]] PhotoStore &store() { return m_store; }
    [[nodiscard]] PhotoSettings &settings() { return m_settings; }
    [[nodiscard]] const QString &dataFolder() const { return m_dataFolder; }
    [[nodiscard]] const Options &options() const { return m_options; }
    // The periods read from the remote configuration at construction.
    [[nodiscard]] std::chrono::milliseconds devicePollInterval() const { return m_devicePeriod; }
    [[nodiscard]] std::chrono::milliseconds cloudPollInterval() const { return m_cloudPeriod; }
    [[nodiscard]] std::chrono::milliseconds externalPollInterval() const { return m_externalPeriod; }

    // --- state -------------------------------------------------------------------------

    Signal<bool> isPollingDevices{false};
    Signal<bool> isPollingCloud{false};
    Signal<bool> isPollingExternal{false};
    Signal<AutoDeleteInterval> autoDeleteInterval{AutoDeleteInterval::oneWeek};
    // The current page (newest first), none until the first refresh (the store's).
    Signal<std::optional<PhotoList>> &photos;
    Signal<db::Finder> &finder;
    // Per event, the file ids already stored.
    QHash<QString, QSet<QString>> &cloudFileIds;
    // The device poll's cursor per device name.
    QHash<QString, qint64> deviceCursors;

Q_SIGNALS:
    void photosChanged();
    void pollingChanged();
    void autoDeleteIntervalChanged();

private:
    // The views' accessors (photo_controller_qml.cpp).
    void forwardNotifications();
    [[nodiscard]] QVariant photosValue() const;
    [[nodiscard]] bool pollingDevices() const { return isPollingDevices.get(); }
    [[nodiscard]] bool pollingCloud() const { return isPollingCloud.get(); }
    [[nodiscard]] bool pollingExternal() const { return isPollingExternal.get(); }
    [[nodiscard]] QString autoDeleteIntervalName() const { return nameOf(autoDeleteInterval.get()); }
    void setAutoDeleteIntervalName(const QString &name);
    [[nodiscard]] static QVariantList autoDeleteIntervalChoices();

    PhotoController(std::shared_ptr<RemoteConfig> remoteConfig, PelloraApiController *apiController,
                    std::shared_ptr<db::Database> db, DevicesController *devicesController,
                    EventsController *eventsController, PrintController *printController,
                    AutoDeleteInterval interval, Options options);

    [[nodiscard]] qint64 nowMicros() const;
    void startPrint(Photo photo, int copies, SizeOverrides overrides);
    // The steps of one event's cloud poll and of one cloud photo's intake
    // (photo_controller_cloud_poll.cpp).
    struct CloudPoll;
    struct CloudPhotoIntake;
    // Answers whether the photo came in; when its download failed, `failure` says how.
    QCoro::Task<bool> processCloudPhoto(QString eventcode, CloudPhoto photo, bool initialBatch,
                                        CloudAutoprintConfig config, SizeOverrides overrides,
                                        std::optional<qint64> &newestMicros, QString &failure);
    // The failed-try count's key: one version of one photo of the event.
    [[nodiscard]] static QString cloudTryKey(const QString &eventcode, const CloudPhoto &photo);
    // One failed try of a cloud photo: the line that tells it, the reason, and what the line
    // adds when the photo is asked for again next poll.
    struct CloudTryFailure {
        QString line;
        QString reason;
        QString nextPoll;
    };
    // Counts a failed try and logs it; true when the photo is left out of the batch (its
    // time taken as processed so that the cursor moves past it, the photo itself put on the
    // retry list).
    bool giveUpOnCloudPhoto(const QString &eventcode, const CloudPhoto &photo, const CloudTryFailure &failure,
                            bool initialBatch, std::optional<qint64> &newestMicros,
                            QList<CloudPhotoRetry> &leftOut);
    // The delay before the retry that follows `tries` failed ones on the retry list.
    [[nodiscard]] std::chrono::milliseconds cloudRetryDelay(int tries) const;
    // The event's retry list, read from its store once per event.
    QCoro::Task<QList<CloudPhotoRetry>> cloudRetriesOf(QString eventcode);
    QCoro::Task<std::optional<Photo>> pollOneSubmission(QString eventcode, db::Json submission);

    std::shared_ptr<RemoteConfig> m_remoteConfig;
    std::shared_ptr<db::Database> m_db;
    QPointer<PelloraApiController> m_api;
    QPointer<DevicesController> m_devices;
    QPointer<EventsController> m_events;
    QPointer<PrintController> m_print;
    Options m_options;
    QString m_dataFolder;
    PhotoStore m_store;
    PhotoSettings m_settings;
    std::shared_ptr<QNetworkAccessManager> m_network;
    // Per cloud file id, the print request time that was last printed.
    QHash<QString, qint64> m_actedPrintRequests;
    // Failed tries per cloud photo version (cloudTryKey) not yet skipped.
    QHash<QString, int> m_cloudPhotoFailures;
    // Per event, the photos left out of their batches that wait to be tried again (as stored).
    QHash<QString, QList<CloudPhotoRetry>> m_cloudRetries;
    std::chrono::milliseconds m_devicePeriod{2000};
    std::chrono::milliseconds m_cloudPeriod{3000};
    std::chrono::milliseconds m_externalPeriod{5000};
    std::unique_ptr<QTimer> m_pollDeviceTimer;
    std::unique_ptr<QTimer> m_pollCloudTimer;
    std::unique_ptr<QTimer> m_pollExternalTimer;
    std::unique_ptr<QTimer> m_autoDeleteTimer;
    std::unique_ptr<QTimer> m_firstAutoDeleteTimer;
    QMetaObject::Connection m_autoDeleteIntervalEffect;
    bool m_disposed = false;
};

// The extension for a media type ("jpg" for image/jpeg); "bin" when unknown.
[[nodiscard]] QString extensionForMediaType(const QString &contentType);

inline const QString autoDeleteIntervalKey = QStringLiteral("autoDeleteInterval");
inline const QString deviceCursorStore = QStringLiteral("devices");

} // namespace halvex
