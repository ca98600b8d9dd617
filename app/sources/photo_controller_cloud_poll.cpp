// The cloud poll: each tick asks the cloud service for the new photos of every watched event
// after the event's cursor, downloads and stores them, acts on their print requests once and
// advances the cursor only when the whole batch came in.

#include "sources/photo_controller.h"
#include "sources/photo_controller_internal.h"

#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "printing/print_controller.h"
#include "models/iso_time.h"
#include "platform/bounded_fetch.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "services/remote_config.h"

#include <QElapsedTimer>
#include <QImageReader>

namespace halvex {

using db::Json;
using namespace photointake;

namespace {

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

} // namespace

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
        const FetchLimits limits{m_options.cloudRequestTimeout, m_options.maxAnswerBytes,
                                 QStringLiteral("Cloud request timed out")};
        const HttpAnswer answer = co_await fetchBounded(network, request, "GET", {}, limits);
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
            bool ok = false;
            QString failure = QStringLiteral("download failed");
            try {
                ok = co_await processCloudPhoto(eventcode, photo, initialBatch, config, overrides, newestMicros);
                if (!self || m_disposed)
                    co_return;
            } catch (const std::exception &e) {
                if (!self || m_disposed)
                    co_return;
                failure = text(e);
                log::debug(QStringLiteral("[cloud_sync] ERROR processing photo ") + QString::number(photo.id)
                           + QStringLiteral(" (") + photo.imageType + QStringLiteral("): ") + failure
                           + QStringLiteral(" — skipping, will retry next poll"));
            }
            if (ok)
                m_cloudPhotoFailures.remove(cloudTryKey(eventcode, photo));
            else if (!giveUpOnCloudPhoto(eventcode, photo, failure, newestMicros))
                ++failures;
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

QString PhotoController::cloudTryKey(const QString &eventcode, const CloudPhoto &photo)
{
    return eventcode + QLatin1Char('\n') + photo.fileId + QLatin1Char('\n') + photo.updatedAt;
}

bool PhotoController::giveUpOnCloudPhoto(const QString &eventcode, const CloudPhoto &photo, const QString &failure,
                                         std::optional<qint64> &newestMicros)
{
    // A photo that keeps failing would hold the cursor, and with it every later photo of the
    // event, for ever: after a few tries it is left out and the cursor moves past it.
    const QString key = cloudTryKey(eventcode, photo);
    const int tries = m_cloudPhotoFailures.value(key, 0) + 1;
    if (tries < m_options.cloudPhotoTries) {
        m_cloudPhotoFailures.insert(key, tries);
        return false;
    }
    m_cloudPhotoFailures.remove(key);
    log::error(QStringLiteral("[cloud_sync] Skipped photo %1 (fileId: %2) of %3 after %4 failed tries: %5")
                   .arg(photo.id)
                   .arg(photo.fileId, eventcode)
                   .arg(tries)
                   .arg(failure),
               origin("_pollCloud"));
    if (const std::optional<qint64> updated = parseIsoMicros(photo.updatedAt))
        newestMicros = newestMicros ? std::max(*newestMicros, *updated) : *updated;
    return true;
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
    const auto path = co_await downloadPhoto(imageUrl, fileName, eventcode, cloud.fileId);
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

} // namespace halvex
