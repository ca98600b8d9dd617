#include "sources/photo_controller.h"

#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "printing/print_controller.h"
#include "models/iso_time.h"
#include "platform/async.h"
#include "platform/bounded_fetch.h"
#include "platform/log.h"
#include "services/remote_config.h"
#include "sources/usbmux/usb_mux.h"
#include "platform/utils.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QTimer>
#include <QUrlQuery>

#include <unistd.h>

namespace halvex {

using db::Json;

namespace {

const QString kOrigin = QStringLiteral("photo_controller@");

QString origin(const char *operation)
{
    return kOrigin + QString::fromLatin1(operation);
}

QString text(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

db::Filter ofEvent(const QString &eventcode)
{
    return db::Filter::equals(QStringLiteral("eventcode"), eventcode.toStdString());
}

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

// A JSON text member, none when absent or null; another type is an error.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

QString requiredText(const Json &object, const char *key)
{
    auto value = optionalText(object, key);
    if (!value)
        throw std::invalid_argument(std::string("\"") + key + "\" is missing");
    return *value;
}

Json parseObject(const QByteArray &body)
{
    Json json = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (json.is_discarded())
        throw std::invalid_argument("The answer is not JSON");
    if (!json.is_object())
        throw std::invalid_argument("The answer is not a JSON object");
    return json;
}

// The last value of a metadata list, or none.
std::optional<QString> lastOf(const QMap<QString, QStringList> &metadata, const QString &key)
{
    const auto it = metadata.find(key);
    if (it == metadata.end() || it->isEmpty())
        return std::nullopt;
    return it->last();
}

int decimalOr(const std::optional<QString> &value, int fallback)
{
    if (!value)
        return fallback;
    bool ok = false;
    const int n = value->trimmed().toInt(&ok);
    return ok ? n : fallback;
}

// Creates or truncates the file, writes every byte and flushes them to the disk. The
// bytes go to a temporary file beside it that takes the final name only when complete,
// so a partial file never stands under the final name.
void writeBytesWithFlush(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const std::string why = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + why);
    }
    if (::fsync(file.handle()) != 0) {
        file.cancelWriting();
        throw std::runtime_error("Cannot flush " + path.toStdString());
    }
    if (!file.commit())
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

// Work started for its effect; its value is not needed.
template<typename T>
QCoro::Task<void> ignoreResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}

bool hasExtension(const QString &name)
{
    return name.indexOf(QLatin1Char('.'), 1) >= 1;
}

} // namespace

// --- the peers' answers --------------------------------------------------------------------

CloudPhoto CloudPhoto::fromJson(const Json &json)
{
    if (!json.is_object())
        throw std::invalid_argument("A cloud photo is not an object");
    CloudPhoto photo;
    const auto id = json.find("id");
    if (id == json.end() || !id->is_number_integer())
        throw std::invalid_argument("\"id\" is not an integer");
    photo.id = id->get<qint64>();
    photo.imageUrl = requiredText(json, "imageUrl");
    requiredText(json, "thumbUrl");
    photo.fileId = optionalText(json, "file_id").value_or(QString::number(photo.id));
    if (auto type = optionalText(json, "image_type"))
        photo.imageType = *type;
    else
        photo.imageType = optionalText(json, "imagetype").value_or(QString());
    photo.updatedAt = requiredText(json, "updated_at");
    const auto metadata = json.find("metadata");
    if (metadata != json.end() && !metadata->is_null()) {
        if (!metadata->is_object())
            throw std::invalid_argument("\"metadata\" is not an object");
        for (const auto &[key, values] : metadata->items()) {
            if (!values.is_array())
                throw std::invalid_argument("metadata \"" + key + "\" is not a list");
            QStringList list;
            for (const auto &v : values) {
                if (!v.is_string())
                    throw std::invalid_argument("metadata \"" + key + "\" holds a value that is not a text");
                list << QString::fromStdString(v.get<std::string>());
            }
            photo.metadata.insert(QString::fromStdString(key), list);
        }
    }
    return photo;
}

CloudPhotosReponse CloudPhotosReponse::fromJson(const Json &json)
{
    CloudPhotosReponse response;
    const auto data = json.find("data");
    if (data != json.end() && !data->is_null()) {
        if (!data->is_array())
            throw std::invalid_argument("\"data\" is not a list");
        for (const auto &element : *data)
            response.data << CloudPhoto::fromJson(element);
    }
    const auto meta = json.find("meta");
    if (meta != json.end() && !meta->is_null()) {
        if (!meta->is_object())
            throw std::invalid_argument("\"meta\" is not an object");
        for (const char *key : {"current_page", "from", "last_page", "per_page", "to", "total"}) {
            const auto it = meta->find(key);
            if (it != meta->end() && !it->is_null() && !it->is_number_integer())
                throw std::invalid_argument(std::string("meta \"") + key + "\" is not an integer");
        }
        optionalText(*meta, "path");
    }
    return response;
}

DeviceResponse DeviceResponse::fromMap(const Json &json)
{
    DeviceResponse response;
    const auto timestamp = json.find("timestamp");
    if (timestamp == json.end() || !timestamp->is_number_integer())
        throw std::invalid_argument("\"timestamp\" is not an integer");
    response.timestamp = timestamp->get<qint64>();
    const auto requests = json.find("requests");
    if (requests == json.end() || !requests->is_array())
        throw std::invalid_argument("\"requests\" is not a list");
    // One unreadable request is skipped; the others of the answer still come in.
    for (const auto &element : *requests) {
        try {
            if (!element.is_object())
                throw std::invalid_argument("A print request is not an object");
            response.requests << Photo::fromMap(element);
        } catch (const std::exception &e) {
            log::error(QStringLiteral("Skipping an unreadable print request: ") + text(e), QStringLiteral("@_pollDevice"));
        }
    }
    return response;
}

QString extensionForMediaType(const QString &contentType)
{
    QString type = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (type.isEmpty())
        type = QStringLiteral("application/octet-stream");
    if (type == QLatin1String("image/jpeg") || type == QLatin1String("image/jpg"))
        return QStringLiteral("jpg");
    if (type == QLatin1String("image/tiff"))
        return QStringLiteral("tif");
    const QMimeType mime = QMimeDatabase().mimeTypeForName(type);
    const QString suffix = mime.isValid() ? mime.preferredSuffix() : QString();
    // An unknown type still gives a name; the image reader then goes by the content.
    return suffix.isEmpty() ? QStringLiteral("bin") : suffix;
}

// --- construction and lifecycle --------------------------------------------------------------

QCoro::Task<std::unique_ptr<PhotoController>> PhotoController::create(std::shared_ptr<RemoteConfig> remoteConfig,
                                                                      PelloraApiController *apiController,
                                                                      std::shared_ptr<db::Database> db,
                                                                      DevicesController *devicesController,
                                                                      EventsController *eventsController,
                                                                      PrintController *printController)
{
    co_return co_await create(std::move(remoteConfig), apiController, std::move(db), devicesController,
                              eventsController, printController, Options{});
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
        m_pollDeviceTimer->start();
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

// --- downloads -------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> PhotoController::downloadPhoto(QUrl uri, QString name, QString eventcode)
{
    QPointer<PhotoController> self(this);
    auto db = m_db;
    auto network = m_network;
    const QString dataFolder = m_dataFolder;
    const FetchLimits limits{m_options.downloadTimeout, m_options.maxDownloadBytes,
                             QStringLiteral("Photo download timed out")};
    const QString where = origin("_downloadPhoto");
    const auto sslConfiguration = m_options.sslConfiguration;
    try {
        // Names from a peer are one path component each, so every file lands in its event folder.
        const QString fileName = name.section(QLatin1Char('/'), -1);
        if (!isSafePathComponent(fileName))
            throw std::invalid_argument("Unsafe file name: \"" + name.toStdString() + "\"");
        if (!isSafePathComponent(eventcode))
            throw std::invalid_argument("Unsafe event code: \"" + eventcode.toStdString() + "\"");

        QNetworkRequest request = makeNetworkRequest(uri, 0, false);
        if (sslConfiguration && uri.scheme() == QLatin1String("https"))
            request.setSslConfiguration(*sslConfiguration);
        const HttpAnswer answer = co_await fetchBounded(network, request, "GET", {}, limits);
        if (answer.status != 200) {
            log::error(QStringLiteral("Download failed with status ") + QString::number(answer.status)
                           + QStringLiteral(": ") + uri.toDisplayString(),
                       where);
            log::error(QStringLiteral("Photo download failed: HTTP ") + QString::number(answer.status), where);
            co_return std::nullopt;
        }
        if (answer.body.isEmpty())
            throw std::runtime_error("Photo at '" + uri.toDisplayString().toStdString() + "' is unavailable");
        log::debug(QStringLiteral("[download] Downloaded ") + QString::number(answer.body.size())
                   + QStringLiteral(" bytes from ") + uri.toDisplayString());

        QString finalName = fileName;
        if (!hasExtension(finalName)) {
            const QString type = QString::fromLatin1(answer.header("Content-Type").value_or(QByteArray()));
            finalName += QLatin1Char('.') + extensionForMediaType(type);
        }
        const QString folder = QDir(dataFolder).filePath(eventcode);
        if (!QDir().mkpath(folder))
            throw std::runtime_error("Cannot create the folder " + folder.toStdString());
        const QString path = QDir(folder).filePath(finalName);
        writeBytesWithFlush(path, answer.body);

        // The copy folder is the operator's: it must exist, and a failed copy leaves the
        // good download in the event folder standing.
        if (co_await db->exists(db::mainStore, PhotoSettings::mirrorPathKey(eventcode))) {
            const db::Value mirror = co_await db->get(db::mainStore, PhotoSettings::mirrorPathKey(eventcode));
            const QString mirrorFolder =
                mirror && mirror->is_string() ? QString::fromStdString(mirror->get<std::string>()) : QString();
            if (!mirrorFolder.isEmpty()) {
                try {
                    if (!QFileInfo(mirrorFolder).isDir())
                        throw std::runtime_error("The copy folder " + mirrorFolder.toStdString() + " does not exist");
                    writeBytesWithFlush(QDir(mirrorFolder).filePath(finalName), answer.body);
                } catch (const std::exception &e) {
                    log::error(QStringLiteral("Failed to copy the photo into the copy folder: ") + text(e), where);
                }
            }
        }
        co_return path;
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> PhotoController::downloadDevicePhoto(Device device, QString address, QString eventcode)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(device.host);
    url.setPort(device.port);
    url.setPath(QStringLiteral("/photo"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("address"), QString::fromLatin1(QUrl::toPercentEncoding(address)));
    url.setQuery(query);
    co_return co_await downloadPhoto(url, address, eventcode);
}

QSize PhotoController::getCloudPhotoSize(const CloudPhoto &photo, const QString &localPath)
{
    const QString where = origin("getCloudPhotoSize");
    QImageReader reader(localPath);
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    if (size.isValid())
        return size;
    log::error(QStringLiteral("Failed to read image size from file, falling back to metadata: ")
                   + (reader.errorString().isEmpty() ? QStringLiteral("unknown size") : reader.errorString()),
               where);
    const auto width = photo.metadata.value(QStringLiteral("width"));
    const auto height = photo.metadata.value(QStringLiteral("height"));
    if (!width.isEmpty() && !height.isEmpty()) {
        bool okW = false;
        bool okH = false;
        const int w = width.first().trimmed().toInt(&okW);
        const int h = height.first().trimmed().toInt(&okH);
        if (okW && okH)
            return QSize(w, h);
        log::error(QStringLiteral("cloud photo had width and height keys but could not parse"), where);
    }
    return QSize(0, 0);
}

// --- the device poll -------------------------------------------------------------------------

QCoro::Task<void> PhotoController::pollDevices()
{
    if (isPollingDevices.get() || m_disposed)
        co_return;
    QPointer<PhotoController> self(this);
    isPollingDevices.set(true);
    try {
        QList<Device> targets;
        if (m_devices) {
            const QStringList &enabledIds = m_devices->enabled().get();
            for (const Device &device : m_devices->devices.get()) {
                if (enabledIds.contains(device.id))
                    targets << device;
            }
        }
        // Every device at once; the tick lasts as long as the slowest.
        std::vector<QCoro::Task<void>> polls;
        polls.reserve(static_cast<size_t>(targets.size()));
        for (const Device &device : targets)
            polls.push_back(pollDevice(device));
        for (auto &poll : polls)
            co_await poll;
    } catch (const std::exception &e) {
        log::error(text(e), origin("_pollDevices"));
    }
    if (self)
        isPollingDevices.set(false);
}

QCoro::Task<void> PhotoController::pollDevice(Device device)
{
    QPointer<PhotoController> self(this);
    auto db = m_db;
    auto network = m_network;
    const QString where = QStringLiteral("@_pollDevice");
    std::optional<qint64> newCursor;
    try {
        std::optional<qint64> cursor;
        if (auto it = deviceCursors.find(device.name); it != deviceCursors.end()) {
            cursor = *it;
        } else {
            const db::Value record = co_await db->get(deviceCursorStore, device.name);
            if (!self)
                co_return;
            if (record && record->is_object()) {
                const auto ts = record->find("timestamp");
                if (ts != record->end() && ts->is_number_integer()) {
                    cursor = ts->get<qint64>();
                    deviceCursors.insert(device.name, *cursor);
                }
            }
        }
        const bool known = cursor.has_value();

        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(device.host);
        url.setPort(device.port);
        url.setPath(QStringLiteral("/print"));
        if (cursor) {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("timestamp"), QString::number(*cursor));
            url.setQuery(query);
        }
        const HttpAnswer answer = co_await fetchBounded(
            network, makeNetworkRequest(url, 0, false), "GET", {},
            FetchLimits{m_options.deviceRequestTimeout, m_options.maxAnswerBytes, QStringLiteral("Device poll timed out")});
        if (!self || m_disposed)
            co_return;
        const DeviceResponse response = DeviceResponse::fromMap(parseObject(answer.body));
        if (!response.requests.isEmpty())
            log::debug(QStringLiteral("[device] ") + device.name + QStringLiteral(": Found ")
                       + QString::number(response.requests.size()) + QStringLiteral(" photo(s)"));
        if (response.requests.isEmpty())
            newCursor = response.timestamp;

        for (Photo photo : response.requests) {
            log::debug(QStringLiteral("[device] Photo: fileId=") + photo.fileId + QStringLiteral(", eventcode=")
                       + photo.eventcode + QStringLiteral(", copies=") + QString::number(photo.copies));
            const auto path = co_await downloadDevicePhoto(device, photo.address, photo.eventcode);
            if (!self || m_disposed)
                co_return;
            if (!path) {
                log::debug(QStringLiteral("[device] FAILED to download photo ") + photo.fileId);
                continue;
            }
            photo.path = *path;
            log::debug(QStringLiteral("[device] Downloaded to: ") + *path);
            if (m_events)
                co_await m_events->ensureFromDevice(device, photo.eventcode);
            if (!self || m_disposed)
                co_return;
            co_await m_store.addPhoto(photo, true);
            if (!self || m_disposed)
                co_return;
            if (m_print && m_print->autoprint.get() && known) {
                SizeOverrides overrides = co_await m_settings.getSizeOverrides(photo.eventcode);
                if (!self || m_disposed)
                    co_return;
                log::debug(QStringLiteral("[device] Autoprinting: ") + QString::number(photo.copies)
                           + QStringLiteral(" copies"));
                startPrint(photo, photo.copies, std::move(overrides));
            }
            newCursor = photo.timestamp;
        }
        if (!response.requests.isEmpty())
            co_await m_store.refresh();
    } catch (const ConnectionFailure &e) {
        log::error(text(e), where);
        if (self && !m_disposed && device.autoRemove) {
            if (device.proxy) {
                try {
                    device.proxy->close();
                } catch (const std::exception &closeError) {
                    log::error(text(closeError), where);
                }
            }
            if (m_devices)
                m_devices->remove(device);
        }
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
    if (!self || m_disposed || !newCursor)
        co_return;
    deviceCursors.insert(device.name, *newCursor);
    Json cursorRecord = Json::object();
    cursorRecord["timestamp"] = *newCursor;
    try {
        co_await db->put(deviceCursorStore, device.name, std::move(cursorRecord), true);
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
}

// --- the cloud poll --------------------------------------------------------------------------

QCoro::Task<void> PhotoController::pollCloudEvents()
{
    if (isPollingCloud.get() || m_disposed)
        co_return;
    QPointer<PhotoController> self(this);
    isPollingCloud.set(true);
    auto db = m_db;
    try {
        if (!m_api || !m_api->isAuthenticated.get()) {
            log::debug(QStringLiteral("[cloud_sync] Poll skipped: not authenticated"));
        } else {
            const QStringList watched = m_api->watchingEventcodes();
            if (watched.isEmpty())
                log::debug(QStringLiteral("[cloud_sync] Poll skipped: no events being watched"));
            else
                log::debug(QStringLiteral("[cloud_sync] Polling ") + QString::number(watched.size())
                           + QStringLiteral(" event(s): ") + watched.join(QStringLiteral(", ")));
            for (const QString &eventcode : watched) {
                if (!self || m_disposed)
                    break;
                qint64 limitMs = 86'400'000;
                try {
                    if (m_remoteConfig) {
                        if (auto v = m_remoteConfig->getInt(QStringLiteral("cloudSyncMaxNoPhotosDuration")))
                            limitMs = *v;
                    }
                } catch (const std::exception &e) {
                    log::error(text(e), origin("_pollCloudEvents"));
                }
                const db::Value event = co_await db->get(eventsStore, eventcode);
                if (!self || m_disposed)
                    break;
                std::optional<qint64> lastPhotoMs;
                if (event && event->is_object()) {
                    const auto it = event->find("lastPhoto");
                    if (it != event->end() && it->is_number())
                        lastPhotoMs = it->get<qint64>();
                }
                const qint64 nowMs = nowMicros() / 1000;
                if (!lastPhotoMs || nowMs - *lastPhotoMs <= limitMs) {
                    co_await pollCloud(eventcode);
                } else {
                    // An event without new photos for that long is no longer watched.
                    if (m_api && m_api->watchingEventcodes().contains(eventcode))
                        m_api->toggleWatchingEvent(eventcode);
                    cloudFileIds.remove(eventcode);
                }
            }
        }
    } catch (const std::exception &e) {
        log::error(text(e), origin("_pollCloudEvents"));
    }
    if (self)
        isPollingCloud.set(false);
}

QCoro::Task<void> PhotoController::pollCloud(QString eventcode)
{
    QPointer<PhotoController> self(this);
    auto db = m_db;
    auto network = m_network;
    auto stillWatched = [&]() {
        return self && !m_disposed && m_api && m_api->watchingEventcodes().contains(eventcode);
    };

    const db::Value cursorRecord = co_await db->get(cloudCursorStore, eventcode);
    if (!self || m_disposed)
        co_return;
    std::optional<QString> cursorText;
    bool autoprintNextBatch = true;
    if (cursorRecord && cursorRecord->is_object()) {
        const auto ts = cursorRecord->find("timestamp");
        if (ts != cursorRecord->end() && ts->is_string())
            cursorText = QString::fromStdString(ts->get<std::string>());
        const auto flag = cursorRecord->find("autoprintNextBatch");
        if (flag != cursorRecord->end() && flag->is_boolean())
            autoprintNextBatch = flag->get<bool>();
    }
    const bool initialBatch = !cursorText || !autoprintNextBatch;

    std::optional<qint64> newestMicros;
    int failures = 0;
    bool ended = false;  // the event was unwatched during the batch
    const QString where = origin("_pollCloud");
    try {
        QString query;
        auto addItem = [&query](const QString &name, const QString &value) {
            if (!query.isEmpty())
                query += QLatin1Char('&');
            query += QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=')
                     + QString::fromLatin1(QUrl::toPercentEncoding(value));
        };
        addItem(QStringLiteral("limit"), QStringLiteral("999"));
        addItem(QStringLiteral("orderBy"), QStringLiteral("updated_at"));
        addItem(QStringLiteral("include"), QStringLiteral("id,imageUrl,thumbUrl,file_id,imagetype,updated_at,metadata"));
        addItem(QStringLiteral("filter[0]"), QStringLiteral("imagetype,oneOf,photo,ai-photo,layout"));
        if (cursorText)
            addItem(QStringLiteral("filter[1]"), QStringLiteral("updated_at,isGreater,") + *cursorText);
        if (cursorText)
            log::debug(QStringLiteral("[cloud_sync] Using timestamp filter: ") + *cursorText);
        else
            log::debug(QStringLiteral("[cloud_sync] No timestamp filter (initial download)"));

        const QString base = m_api ? m_api->currentApiUrl() : QString();
        const QUrl url(base + QStringLiteral("/api/events/")
                           + QString::fromLatin1(QUrl::toPercentEncoding(eventcode)) + QStringLiteral("/photos?")
                           + query,
                       QUrl::StrictMode);
        log::debug(QStringLiteral("[cloud_sync] Request: ") + url.toString(QUrl::FullyEncoded));
        QNetworkRequest request = makeNetworkRequest(url, 0, true);
        const auto token = m_api ? m_api->accessToken() : std::nullopt;
        if (token)
            request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + token->toUtf8());

        QElapsedTimer clock;
        clock.start();
        const HttpAnswer answer = co_await fetchBounded(
            network, request, "GET", {},
            FetchLimits{m_options.cloudRequestTimeout, m_options.maxAnswerBytes, QStringLiteral("Cloud request timed out")});
        if (!self || m_disposed)
            co_return;
        log::debug(QStringLiteral("[cloud_sync] API responded in ") + QString::number(clock.elapsed())
                   + QStringLiteral("ms (status: ") + QString::number(answer.status) + QStringLiteral(", body: ")
                   + QString::number(answer.body.size()) + QStringLiteral(" bytes)"));

        const CloudPhotosReponse response = CloudPhotosReponse::fromJson(parseObject(answer.body));
        log::debug(QStringLiteral("[cloud_sync] ") + eventcode + QStringLiteral(": found ")
                   + QString::number(response.data.size()) + QStringLiteral(" new photo(s)"));

        const CloudAutoprintConfig config = co_await m_settings.getCloudAutoprintConfig(eventcode);
        const SizeOverrides overrides = co_await m_settings.getSizeOverrides(eventcode);
        if (!self || m_disposed)
            co_return;
        if (!cloudFileIds.contains(eventcode)) {
            db::Finder ofThisEvent;
            ofThisEvent.filter = ofEvent(eventcode);
            const auto records = co_await db->find(photosStore, ofThisEvent);
            if (!self || m_disposed)
                co_return;
            QSet<QString> ids;
            for (const auto &record : records)
                ids.insert(record.key);
            cloudFileIds.insert(eventcode, ids);
        }

        for (const CloudPhoto &photo : response.data) {
            if (!stillWatched()) {
                ended = true;
                break;
            }
            try {
                const bool ok = co_await processCloudPhoto(eventcode, photo, initialBatch, config, overrides, newestMicros);
                if (!self || m_disposed)
                    co_return;
                if (!ok)
                    ++failures;
            } catch (const std::exception &e) {
                if (!self || m_disposed)
                    co_return;
                log::debug(QStringLiteral("[cloud_sync] ERROR processing photo ") + QString::number(photo.id)
                           + QStringLiteral(" (") + photo.imageType + QStringLiteral("): ") + text(e)
                           + QStringLiteral(" — skipping, will retry next poll"));
                ++failures;
            }
        }
        if (!ended) {
            if (failures > 0)
                log::debug(QStringLiteral("[cloud_sync] ") + eventcode + QStringLiteral(": ") + QString::number(failures)
                           + QStringLiteral(" photo(s) failed to download — will retry next poll"));
            if (!response.data.isEmpty())
                co_await m_store.refresh();
        }
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("[cloud_sync] ERROR in _pollCloud: ") + text(e));
        log::debug(QStringLiteral("[cloud_sync] Stack trace: (none)"));
        log::error(text(e), where);
    }
    if (ended || !stillWatched())
        co_return;
    try {
        if (newestMicros && failures == 0) {
            log::debug(QStringLiteral("[cloud_sync] Advancing timestamp cursor to ")
                       + PhotoSettings::formatCursorTime(*newestMicros));
            co_await m_settings.eventSetQueryTimestampMicros(eventcode, *newestMicros);
        } else if (failures > 0) {
            log::debug(QStringLiteral("[cloud_sync] NOT advancing timestamp — ") + QString::number(failures)
                       + QStringLiteral(" download(s) failed, will retry entire batch next poll"));
        } else if (!initialBatch) {
            log::debug(QStringLiteral("[cloud_sync] Keeping timestamp (no new photos)"));
        }
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
}

QCoro::Task<bool> PhotoController::processCloudPhoto(QString eventcode, CloudPhoto cloud, bool initialBatch,
                                                     CloudAutoprintConfig config, SizeOverrides overrides,
                                                     std::optional<qint64> &newestMicros)
{
    QPointer<PhotoController> self(this);
    const QString id = QString::number(cloud.id);
    log::debug(QStringLiteral("[cloud_sync] Processing photo ") + id + QStringLiteral(" (fileId: ") + cloud.fileId
               + QStringLiteral("), type=") + cloud.imageType + QStringLiteral(", updatedAt=") + cloud.updatedAt);

    const QUrl imageUrl(cloud.imageUrl);
    const QString fileName = imageUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    if (fileName.isEmpty())
        throw std::invalid_argument("The image address has no file name");
    QElapsedTimer clock;
    clock.start();
    const auto path = co_await downloadPhoto(imageUrl, fileName, eventcode);
    if (!self || m_disposed)
        co_return false;
    if (!path) {
        log::debug(QStringLiteral("[cloud_sync] FAILED to download photo ") + id + QStringLiteral(" (") + cloud.imageType
                   + QStringLiteral(") after ") + QString::number(clock.elapsed())
                   + QStringLiteral("ms — will retry next poll"));
        co_return false;
    }
    log::debug(QStringLiteral("[cloud_sync] Downloaded photo ") + id + QStringLiteral(" (") + cloud.imageType
               + QStringLiteral(") in ") + QString::number(clock.elapsed()) + QStringLiteral("ms"));
    const QSize size = getCloudPhotoSize(cloud, *path);
    log::debug(QStringLiteral("[cloud_sync] Photo size: ") + QString::number(size.width()) + QLatin1Char('x')
               + QString::number(size.height()));

    const auto printRequest = lastOf(cloud.metadata, QStringLiteral("print-timestamp"));
    const std::optional<qint64> printMicros = printRequest ? parseIsoMicros(*printRequest) : std::nullopt;
    const std::optional<qint64> updatedMicros = parseIsoMicros(cloud.updatedAt);
    if (!updatedMicros)
        throw std::invalid_argument("\"updated_at\" is not a time: " + cloud.updatedAt.toStdString());
    const bool candidate = printMicros && (*updatedMicros - 180'000'000LL) < *printMicros;
    const int copies = decimalOr(lastOf(cloud.metadata, QStringLiteral("copies")), 0);
    const bool strip = decimalOr(lastOf(cloud.metadata, QStringLiteral("cut")), 0) == 1;

    Photo photo;
    photo.id = id;
    photo.fileId = cloud.fileId;
    photo.address = *path;
    photo.isStrip = strip;
    photo.copies = copies;
    photo.width = size.width();
    photo.height = size.height();
    photo.eventcode = eventcode;
    photo.timestamp = nowMicros();
    photo.imageType = cloud.imageType;
    photo.source = PhotoSource::cloud;
    photo.path = *path;

    if (m_events)
        co_await m_events->ensureFromCloudAsync(eventcode);
    if (!self || m_disposed)
        co_return false;

    // A print request is acted on once: a batch that is asked for again (because another
    // photo of it failed) must not print the same request on every tick.
    const bool freshRequest = candidate && m_actedPrintRequests.value(cloud.fileId, -1) != *printMicros;
    const bool known = cloudFileIds.value(eventcode).contains(cloud.fileId);
    if (known && candidate && freshRequest) {
        const int total = config.additionalCopies + copies;
        co_await m_store.updatePhotoReprint(cloud.fileId, nowMicros(), total);
        if (!self || m_disposed)
            co_return false;
        log::debug(QStringLiteral("[reprint] Tracked reprint for photo ") + cloud.fileId + QStringLiteral(": ")
                   + QString::number(total) + QStringLiteral(" copies (") + QString::number(copies)
                   + QStringLiteral(" base + ") + QString::number(config.additionalCopies)
                   + QStringLiteral(" additional)"));
    }
    co_await m_store.addPhoto(photo, true);
    if (!self || m_disposed)
        co_return false;
    cloudFileIds[eventcode].insert(cloud.fileId);
    newestMicros = newestMicros ? std::max(*newestMicros, *updatedMicros) : *updatedMicros;

    const bool autoprint = m_print && m_print->autoprint.get();
    log::debug(QStringLiteral("[autoprint] Photo ") + id + QStringLiteral(" (") + cloud.imageType
               + QStringLiteral("): tryPrint=") + (candidate ? QStringLiteral("true") : QStringLiteral("false"))
               + QStringLiteral(", autoprint=") + (autoprint ? QStringLiteral("true") : QStringLiteral("false"))
               + QStringLiteral(", isInitialDownload=") + (initialBatch ? QStringLiteral("true") : QStringLiteral("false")));
    log::debug(QStringLiteral("[autoprint] print-timestamp: ")
               + (printMicros ? PhotoSettings::formatCursorTime(*printMicros) : QStringLiteral("null"))
               + QStringLiteral(", updatedAt: ") + PhotoSettings::formatCursorTime(*updatedMicros));
    if (!printMicros) {
        log::debug(QStringLiteral("[autoprint] WARNING: No print-timestamp metadata found!"));
    } else if (!candidate) {
        log::debug(QStringLiteral("[autoprint] BLOCKED: print-timestamp is ")
                   + QString::number((*updatedMicros - *printMicros) / 1'000'000)
                   + QStringLiteral("s before updatedAt (must be within 3min)"));
    }

    if (!candidate || !autoprint || initialBatch) {
        if (autoprint)
            log::debug(QStringLiteral("[autoprint] NOT PRINTING: conditions not met"));
        co_return true;
    }
    const QString testedType = CloudAutoprintConfig::allTypes.contains(cloud.imageType) ? cloud.imageType
                                                                                       : QStringLiteral("photo");
    if (!config.isEnabled(testedType)) {
        log::debug(QStringLiteral("[autoprint] BLOCKED: imageType \"") + cloud.imageType
                   + QStringLiteral("\" not enabled in cloudConfig"));
        co_return true;
    }
    const int total = config.additionalCopies + copies;
    if (total < 1) {
        log::debug(QStringLiteral("[autoprint] SKIPPED: total copies is 0 (no metadata copies and no additional copies)"));
        co_return true;
    }
    if (!freshRequest) {
        log::debug(QStringLiteral("[autoprint] SKIPPED: print request of photo ") + cloud.fileId
                   + QStringLiteral(" already handled"));
        co_return true;
    }
    m_actedPrintRequests.insert(cloud.fileId, *printMicros);
    log::debug(QStringLiteral("[autoprint] PRINTING: ") + QString::number(total) + QStringLiteral(" copies (")
               + QString::number(copies) + QStringLiteral(" base + ") + QString::number(config.additionalCopies)
               + QStringLiteral(" additional) of ") + cloud.imageType);
    startPrint(photo, total, overrides);
    co_return true;
}

// --- the external-source poll ------------------------------------------------------------------

QCoro::Task<void> PhotoController::pollExternalSources()
{
    if (isPollingExternal.get() || m_disposed)
        co_return;
    QPointer<PhotoController> self(this);
    isPollingExternal.set(true);
    auto db = m_db;
    try {
        const auto records = co_await db->find(externalSourcesStore);
        for (const auto &record : records) {
            if (!self || m_disposed)
                break;
            const Json &value = *record.value;
            if (!value.is_object())
                continue;
            const auto enabled = value.find("enabled");
            if (enabled == value.end() || !enabled->is_boolean() || !enabled->get<bool>())
                continue;
            // One source's failure, however it fails, leaves the others of the tick their turn.
            try {
                co_await pollExternal(record.key, value);
            } catch (const std::exception &e) {
                log::error(text(e), origin("_pollExternalSources"));
            }
        }
    } catch (const std::exception &e) {
        log::error(text(e), origin("_pollExternalSources"));
    }
    if (self)
        isPollingExternal.set(false);
}

QCoro::Task<void> PhotoController::pollExternal(QString eventcode, Json record)
{
    QPointer<PhotoController> self(this);
    auto db = m_db;
    auto network = m_network;
    const QString where = origin("_pollExternal");

    const std::optional<QString> password = co_await m_settings.externalSourcePassword(eventcode, record);
    if (!self || m_disposed)
        co_return;
    const QString urlText = optionalText(record, "url").value_or(QString());
    if (urlText.isEmpty() || !password || password->isEmpty())
        co_return;
    const QUrl url(urlText, QUrl::StrictMode);
    if (!url.isValid())
        throw std::invalid_argument("External source address of " + eventcode.toStdString() + " does not parse");
    if (url.scheme().toLower() != QLatin1String("https")) {
        log::info(QStringLiteral("External source for ") + eventcode + QStringLiteral(" rejected: not HTTPS"), where);
        co_return;
    }

    try {
        Json body = Json::object();
        body["password"] = password->toStdString();
        const auto since = record.find("since");
        const bool firstBatch = since == record.end() || since->is_null();
        if (!firstBatch)
            body["since"] = *since;
        body["limit"] = 50;
        QNetworkRequest request = makeNetworkRequest(url, 0, true);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (m_options.sslConfiguration)
            request.setSslConfiguration(*m_options.sslConfiguration);
        const HttpAnswer answer = co_await fetchBounded(
            network, request, "POST", QByteArray::fromStdString(body.dump()),
            FetchLimits{m_options.externalRequestTimeout, m_options.maxAnswerBytes,
                        QStringLiteral("External source request timed out")});
        if (!self || m_disposed)
            co_return;
        if (answer.status != 200) {
            log::info(QStringLiteral("External poll failed (") + QString::number(answer.status) + QStringLiteral(") for ")
                          + eventcode,
                      where);
            co_return;
        }
        const Json json = parseObject(answer.body);
        Json submissions = Json::array();
        if (const auto it = json.find("submissions"); it != json.end() && !it->is_null()) {
            if (!it->is_array())
                throw std::invalid_argument("\"submissions\" is not a list");
            submissions = *it;
        }
        const std::optional<QString> serverTime = optionalText(json, "serverTime");

        bool added = false;
        for (const Json &submission : submissions) {
            if (!submission.is_object())
                throw std::invalid_argument("A submission is not an object");
            const auto photo = co_await pollOneSubmission(eventcode, submission);
            if (!self || m_disposed)
                co_return;
            if (!photo)
                continue;
            added = true;
            if (m_print && m_print->autoprint.get() && !firstBatch) {
                SizeOverrides overrides = co_await m_settings.getSizeOverrides(eventcode);
                if (!self || m_disposed)
                    co_return;
                startPrint(*photo, 1, std::move(overrides));
            }
        }
        if (added)
            co_await m_store.refresh();
        if (serverTime && !submissions.empty()) {
            Json cursor = Json::object();
            cursor["since"] = serverTime->toStdString();
            co_await db->put(externalSourcesStore, eventcode, std::move(cursor), true);
        }
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
}

QCoro::Task<std::optional<Photo>> PhotoController::pollOneSubmission(QString eventcode, Json submission)
{
    QPointer<PhotoController> self(this);
    auto db = m_db;
    const QString where = origin("_pollExternal");
    const auto id = optionalText(submission, "id");
    const auto imageText = optionalText(submission, "badgeImageUrl");
    if (!id || !imageText)
        co_return std::nullopt;
    const QUrl imageUrl(*imageText, QUrl::StrictMode);
    if (!imageUrl.isValid() || imageUrl.scheme().toLower() != QLatin1String("https")) {
        log::info(QStringLiteral("External photo rejected: not HTTPS (") + *imageText + QStringLiteral(")"), where);
        co_return std::nullopt;
    }
    if (co_await db->exists(photosStore, *id))
        co_return std::nullopt;
    if (!self || m_disposed)
        co_return std::nullopt;
    const QString fileName = imageUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    const auto path = co_await downloadPhoto(imageUrl, fileName, eventcode);
    if (!self || m_disposed || !path)
        co_return std::nullopt;

    QImageReader reader(*path);
    reader.setAutoTransform(false);
    QSize size = reader.size();
    if (!size.isValid()) {
        log::info(QStringLiteral("Failed to read image dimensions: ")
                      + (reader.errorString().isEmpty() ? QStringLiteral("unknown size") : reader.errorString()),
                  where);
        size = QSize(0, 0);
    }
    Photo photo;
    photo.id = *id;
    photo.fileId = *id;
    photo.address = *imageText;
    photo.isStrip = false;
    photo.copies = 1;
    photo.width = size.width();
    photo.height = size.height();
    photo.eventcode = eventcode;
    photo.timestamp = nowMicros();
    photo.imageType = QStringLiteral("photo");
    photo.source = PhotoSource::external;
    photo.path = *path;
    if (!co_await m_store.addPhoto(photo, true))
        co_return std::nullopt;
    co_return photo;
}

// --- auto-delete -----------------------------------------------------------------------------

QCoro::Task<void> PhotoController::runAutoDelete()
{
    if (m_disposed)
        co_return;
    QPointer<PhotoController> self(this);
    auto db = m_db;
    try {
        const AutoDeleteInterval interval = autoDeleteInterval.get();
        const auto age = ageSeconds(interval);
        if (!age)
            co_return;
        const qint64 cutoff = nowMicros() - *age * 1'000'000LL;
        db::Finder old;
        old.filter = db::Filter::lessThan(QStringLiteral("timestamp"), cutoff);
        const auto records = co_await db->find(photosStore, old);
        if (!self || m_disposed || records.empty())
            co_return;
        log::debug(QStringLiteral("[auto-delete] Found ") + QString::number(records.size())
                   + QStringLiteral(" photo(s) older than ") + displayName(interval));
        QStringList events;
        for (const auto &record : records) {
            try {
                const Photo photo = Photo::fromMap(*record.value);
                if (!events.contains(photo.eventcode))
                    events << photo.eventcode;
                if (photo.path && QFileInfo(*photo.path).isFile())
                    QFile::remove(*photo.path);
                co_await db->remove(photosStore, record.key);
                if (!self)
                    co_return;
                if (auto it = cloudFileIds.find(photo.eventcode); it != cloudFileIds.end())
                    it->remove(record.key);
            } catch (const std::exception &e) {
                log::debug(QStringLiteral("[auto-delete] Error deleting photo ") + record.key + QStringLiteral(": ")
                           + text(e));
            }
        }
        for (const QString &eventcode : events) {
            const int remaining = co_await db->count(photosStore, ofEvent(eventcode));
            if (!self || m_disposed)
                co_return;
            // An event without a record gets none: a record of nothing but a count would
            // break the event list.
            const bool eventExists = co_await db->exists(eventsStore, eventcode);
            if (!self || m_disposed)
                co_return;
            if (m_events && eventExists) {
                Json members = Json::object();
                members["photos"] = remaining;
                co_await m_events->update(eventcode, std::move(members));
            }
            if (!self || m_disposed)
                co_return;
        }
        co_await m_store.refresh();
        log::debug(QStringLiteral("[auto-delete] Deleted ") + QString::number(records.size()) + QStringLiteral(" photo(s)"));
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("[auto-delete] Error: ") + text(e));
    }
}

} // namespace halvex
