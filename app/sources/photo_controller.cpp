// The photo controller's lifecycle and plumbing: construction (the poll timers, the auto-delete
// schedule, the stored auto-delete age), disposal, the clock, the photo store's and the
// per-event settings' operations, and starting a print. Each intake has a file of its own:
// photo_controller_downloads.cpp, _device_poll.cpp, _cloud_poll.cpp, _external_poll.cpp and
// _auto_delete.cpp.

#include "sources/photo_controller.h"
#include "sources/photo_controller_internal.h"

#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "printing/print_controller.h"
#include "platform/async.h"
#include "platform/log.h"
#include "services/remote_config.h"

#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>

namespace halvex {

using db::Json;
using namespace photointake;

namespace {

std::chrono::milliseconds intervalFrom(const RemoteConfig *config, const char *key, int fallbackMs)
{
    if (!config)
        return std::chrono::milliseconds(fallbackMs);
    try {
        const auto value = config->getInt(QString::fromLatin1(key));
        if (value && *value > 0)
            return std::chrono::milliseconds(*value);
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Remote configuration \"") + QString::fromLatin1(key) + QStringLiteral("\": ")
                       + text(e),
                   origin("create"));
    }
    return std::chrono::milliseconds(fallbackMs);
}

// Work started for its effect; its value is not needed.
template<typename T>
QCoro::Task<void> ignoreResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}

} // namespace

// --- construction and lifecycle --------------------------------------------------------------

QCoro::Task<std::unique_ptr<PhotoController>> PhotoController::create(std::shared_ptr<RemoteConfig> remoteConfig,
                                                                      PelloraApiController *apiController,
                                                                      std::shared_ptr<db::Database> db,
                                                                      DevicesController *devicesController,
                                                                      EventsController *eventsController,
                                                                      PrintController *printController)
{
    Options options;  // named before the await: README, Conventions
    co_return co_await create(std::move(remoteConfig), apiController, std::move(db), devicesController,
                              eventsController, printController, std::move(options));
}

QCoro::Task<std::unique_ptr<PhotoController>> PhotoController::create(std::shared_ptr<RemoteConfig> remoteConfig,
                                                                      PelloraApiController *apiController,
                                                                      std::shared_ptr<db::Database> db,
                                                                      DevicesController *devicesController,
                                                                      EventsController *eventsController,
                                                                      PrintController *printController, Options options)
{
    const db::Value stored = co_await db->get(db::mainStore, autoDeleteIntervalKey);
    AutoDeleteInterval interval = AutoDeleteInterval::oneWeek;
    if (stored && stored->is_string()) {
        if (auto known = autoDeleteIntervalFromName(QString::fromStdString(stored->get<std::string>())))
            interval = *known;
    }
    co_return std::unique_ptr<PhotoController>(new PhotoController(std::move(remoteConfig), apiController,
                                                                   std::move(db), devicesController, eventsController,
                                                                   printController, interval, std::move(options)));
}

PhotoController::PhotoController(std::shared_ptr<RemoteConfig> remoteConfig, PelloraApiController *apiController,
                                 std::shared_ptr<db::Database> db, DevicesController *devicesController,
                                 EventsController *eventsController, PrintController *printController,
                                 AutoDeleteInterval interval, Options options)
    : autoDeleteInterval(interval)
    , photos(m_store.photos)
    , finder(m_store.finder)
    , cloudFileIds(m_store.cloudFileIds)
    , m_remoteConfig(std::move(remoteConfig))
    , m_db(db)
    , m_api(apiController)
    , m_devices(devicesController)
    , m_events(eventsController)
    , m_print(printController)
    , m_options(std::move(options))
    , m_dataFolder(m_options.dataFolder.isEmpty() ? defaultDataFolder() : m_options.dataFolder)
    , m_store(db, eventsController)  // its reaction on finder loads every stored photo now
    , m_settings(db)
    , m_network(std::make_shared<QNetworkAccessManager>())
{
    m_devicePeriod = intervalFrom(m_remoteConfig.get(), "devicePollInterval", 2000);
    m_cloudPeriod = intervalFrom(m_remoteConfig.get(), "cloudPollInterval", 3000);
    m_externalPeriod = intervalFrom(m_remoteConfig.get(), "externalPollInterval", 5000);

    auto makeTimer = [this](std::chrono::milliseconds period, auto work, const char *operation) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(period);
        QObject::connect(timer.get(), &QTimer::timeout, this, [this, work, operation]() {
            if (!m_disposed)
                startDetached((this->*work)(), {}, origin(operation));
        });
        return timer;
    };
    m_pollDeviceTimer = makeTimer(m_devicePeriod, &PhotoController::pollDevices, "_pollDevices");
    m_pollCloudTimer = makeTimer(m_cloudPeriod, &PhotoController::pollCloudEvents, "_pollCloudEvents");
    m_pollExternalTimer = makeTimer(m_externalPeriod, &PhotoController::pollExternalSources, "_pollExternalSources");
    m_autoDeleteTimer = makeTimer(m_options.autoDeletePeriod, &PhotoController::runAutoDelete, "_runAutoDelete");
    m_firstAutoDeleteTimer = makeTimer(m_options.firstAutoDeleteDelay, &PhotoController::runAutoDelete, "_runAutoDelete");
    m_firstAutoDeleteTimer->setSingleShot(true);
    if (m_options.startTimers) {
        // The device poll ticks while some listed device is enabled: with none it would only
        // wake the station every few seconds to ask nobody.
        auto followEnabledDevices = [this] {
            if (m_disposed)
                return;
            bool any = false;
            if (m_devices) {
                const QStringList &enabledIds = m_devices->enabled().get();
                const QList<Device> &listed = m_devices->devices.get();
                any = std::any_of(listed.begin(), listed.end(),
                                  [&](const Device &d) { return enabledIds.contains(d.id); });
            }
            if (any && !m_pollDeviceTimer->isActive())
                m_pollDeviceTimer->start();
            else if (!any && m_pollDeviceTimer->isActive())
                m_pollDeviceTimer->stop();
        };
        if (m_devices) {
            QObject::connect(&m_devices->devices, &SignalBase::changed, this, followEnabledDevices);
            QObject::connect(&m_devices->enabled(), &SignalBase::changed, this, followEnabledDevices);
        }
        followEnabledDevices();
        m_pollCloudTimer->start();
        m_pollExternalTimer->start();
        m_autoDeleteTimer->start();
        m_firstAutoDeleteTimer->start();
    }

    forwardNotifications();

    // Every value is stored, the first one now.
    m_autoDeleteIntervalEffect = writeBack(autoDeleteInterval, this, [db](AutoDeleteInterval value) {
        startDetached(ignoreResult(db->put(db::mainStore, autoDeleteIntervalKey, Json(nameOf(value).toStdString()))),
                      QStringLiteral("Failed to store the auto-delete interval: "), origin("autoDeleteInterval"));
    });
}

PhotoController::~PhotoController()
{
    dispose();
}

void PhotoController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    // The one-shot first run is cancelled too: nothing fires into a disposed controller.
    for (QTimer *timer : {m_pollDeviceTimer.get(), m_pollCloudTimer.get(), m_pollExternalTimer.get(),
                          m_autoDeleteTimer.get(), m_firstAutoDeleteTimer.get()}) {
        if (timer && timer->isActive())
            timer->stop();
    }
    m_store.dispose();
    QObject::disconnect(m_autoDeleteIntervalEffect);
}

qint64 PhotoController::nowMicros() const
{
    return m_options.clockMicros ? m_options.clockMicros() : halvex::nowMicros();
}

// --- the photo store and the per-event settings ------------------------------------------------

QCoro::Task<bool> PhotoController::addPhoto(Photo photo)
{
    co_return co_await m_store.addPhoto(std::move(photo), false);
}

void PhotoController::get(const QString &eventcode, int pageSize, int page)
{
    m_store.get(eventcode, pageSize, page);
}

QCoro::Task<std::optional<Photo>> PhotoController::getPhoto(QString fileId)
{
    co_return co_await m_store.getPhoto(std::move(fileId));
}

QCoro::Task<void> PhotoController::deletePhoto(Photo photo)
{
    co_await m_store.deletePhoto(std::move(photo));
}

QCoro::Task<QStringList> PhotoController::getUniquePhotoSizes(QString eventcode)
{
    co_return co_await m_store.getUniquePhotoSizes(std::move(eventcode));
}

QCoro::Task<void> PhotoController::updatePhotoReprint(QString fileId, qint64 timeMicros, int copies)
{
    co_await m_store.updatePhotoReprint(std::move(fileId), timeMicros, copies);
}

void PhotoController::clearCachedFileIds(const QString &eventcode)
{
    m_store.clearCachedFileIds(eventcode);
}

QCoro::Task<void> PhotoController::refresh()
{
    co_await m_store.refresh();
}

QCoro::Task<SizeOverrides> PhotoController::getSizeOverrides(QString eventcode)
{
    co_return co_await m_settings.getSizeOverrides(std::move(eventcode));
}

QCoro::Task<void> PhotoController::setSizeOverride(QString eventcode, QString from, QString to)
{
    co_await m_settings.setSizeOverride(std::move(eventcode), std::move(from), std::move(to));
}

QCoro::Task<void> PhotoController::removeSizeOverride(QString eventcode, QString from)
{
    co_await m_settings.removeSizeOverride(std::move(eventcode), std::move(from));
}

QCoro::Task<void> PhotoController::clearSizeOverrides(QString eventcode)
{
    co_await m_settings.clearSizeOverrides(std::move(eventcode));
}

QCoro::Task<std::optional<QString>> PhotoController::getMirrorPath(QString eventcode)
{
    co_return co_await m_settings.getMirrorPath(std::move(eventcode));
}

QCoro::Task<void> PhotoController::setMirrorPath(QString eventcode, std::optional<QString> path)
{
    co_await m_settings.setMirrorPath(std::move(eventcode), std::move(path));
}

QCoro::Task<std::optional<Json>> PhotoController::getExternalSource(QString eventcode)
{
    co_return co_await m_settings.getExternalSource(std::move(eventcode));
}

QCoro::Task<void> PhotoController::setExternalSource(QString eventcode, bool enabled, QString password, QString url)
{
    co_await m_settings.setExternalSource(std::move(eventcode), enabled, std::move(password), std::move(url));
}

QCoro::Task<void> PhotoController::removeExternalSource(QString eventcode)
{
    co_await m_settings.removeExternalSource(std::move(eventcode));
}

QCoro::Task<CloudAutoprintConfig> PhotoController::getCloudAutoprintConfig(QString eventcode)
{
    co_return co_await m_settings.getCloudAutoprintConfig(std::move(eventcode));
}

QCoro::Task<void> PhotoController::setCloudAutoprintConfig(QString eventcode, CloudAutoprintConfig config)
{
    co_await m_settings.setCloudAutoprintConfig(std::move(eventcode), std::move(config));
}

QCoro::Task<bool> PhotoController::eventHasQueryTimestamp(QString eventcode)
{
    co_return co_await m_settings.eventHasQueryTimestamp(std::move(eventcode));
}

QCoro::Task<void> PhotoController::eventSetQueryTimestamp(QString eventcode, QDateTime time, bool autoprintNextBatch)
{
    co_await m_settings.eventSetQueryTimestamp(std::move(eventcode), std::move(time), autoprintNextBatch);
}

// --- printing --------------------------------------------------------------------------------

void PhotoController::startPrint(Photo photo, int copies, SizeOverrides overrides)
{
    if (!m_print || m_disposed)
        return;
    PrintOptions options;
    options.sizeOverrides = std::move(overrides);
    startDetached(m_print->print({std::move(photo)}, copies, std::move(options)), {}, QStringLiteral("print_controller@print"));
}

} // namespace halvex
