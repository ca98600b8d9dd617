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

// The photos query: the event's photos, layouts and AI photos updated after the cursor.
QString cloudPhotosQuery(const std::optional<QString> &cursorText)
{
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
    return query;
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
                    // Its retry list stays stored; it is tried again only while the event is watched.
                    m_cloudRetries.remove(eventcode);
                }
            }
        }
    } catch (const std::exception &e) {
        log::error(text(e), origin("_pollCloudEvents"));
    }
    if (self)
        isPollingCloud.set(false);
}

// The road of one poll of one event's new cloud photos, with what each step hands the next.
// It lives in pollCloud's frame, which waits on every step. A step answers false when the
// poll ends there: the controller went away, or the event was unwatched during the batch.
struct PhotoController::CloudPoll {
    CloudPoll(PhotoController &owner, const QString &eventcode)
        : owner(owner), self(&owner), eventcode(eventcode)
    {
    }

    PhotoController &owner;
    const QPointer<PhotoController> self;
    const QString &eventcode;
    // Held for the whole poll: the controller may go while it waits.
    const std::shared_ptr<db::Database> db = owner.m_db;
    const std::shared_ptr<QNetworkAccessManager> network = owner.m_network;
    const QString where = origin("_pollCloud");
    std::optional<QString> cursorText;
    bool autoprintNextBatch = true;
    bool initialBatch = false;  // stored unprinted: the first download, or one asked so
    CloudPhotosReponse response;
    CloudAutoprintConfig config;
    SizeOverrides overrides;
    std::optional<qint64> newestMicros;  // the newest photo processed (or given up)
    int failures = 0;
    QList<CloudPhotoRetry> leftOut;  // left out of this batch after their tries
    QSet<QString> cameIn;            // file ids of the batch that came in
    bool retriedIn = false;          // a photo of the retry list came in

    [[nodiscard]] bool alive() const { return self && !owner.m_disposed; }
    [[nodiscard]] bool stillWatched() const
    {
        return alive() && owner.m_api && owner.m_api->watchingEventcodes().contains(eventcode);
    }

    // Reads the event's cursor: the time after which photos are new, and whether they print.
    QCoro::Task<bool> readCursor();
    // The request for the photos after the cursor, logged.
    [[nodiscard]] QNetworkRequest photosRequest() const;
    // Asks the cloud service for them.
    QCoro::Task<bool> fetchNewPhotos();
    // The event's autoprint settings and size overrides.
    QCoro::Task<bool> readEventSettings();
    // The file ids the event has stored, read once per event.
    QCoro::Task<bool> readStoredFileIds();
    // Downloads, stores and prints each photo; one that fails is tried again next poll, and
    // after its tries it goes on the retry list.
    QCoro::Task<bool> takeBatch();
    // Keeps the retry list (the photos left out now added, those that came in dropped) and
    // tries again those whose time has come.
    QCoro::Task<bool> retryLeftOut();
    // Says how many failed and shows the new photos.
    QCoro::Task<void> finishBatch();
    void sayFailed(const std::exception &e) const;
    // Moves the cursor past the batch when the whole batch came in.
    QCoro::Task<void> advanceCursor();
};

QCoro::Task<bool> PhotoController::CloudPoll::readCursor()
{
    const db::Value cursorRecord = co_await db->get(cloudCursorStore, eventcode);
    if (!alive())
        co_return false;
    if (cursorRecord && cursorRecord->is_object()) {
        const auto ts = cursorRecord->find("timestamp");
        if (ts != cursorRecord->end() && ts->is_string())
            cursorText = QString::fromStdString(ts->get<std::string>());
        const auto flag = cursorRecord->find("autoprintNextBatch");
        if (flag != cursorRecord->end() && flag->is_boolean())
            autoprintNextBatch = flag->get<bool>();
    }
    initialBatch = !cursorText || !autoprintNextBatch;
    co_return true;
}

QNetworkRequest PhotoController::CloudPoll::photosRequest() const
{
    const QString query = cloudPhotosQuery(cursorText);
    if (cursorText)
        log::debug(QStringLiteral("[cloud_sync] Using timestamp filter: ") + *cursorText);
    else
        log::debug(QStringLiteral("[cloud_sync] No timestamp filter (initial download)"));

    const QString base = owner.m_api ? owner.m_api->currentApiUrl() : QString();
    const QUrl url(base + QStringLiteral("/api/events/") + QString::fromLatin1(QUrl::toPercentEncoding(eventcode))
                       + QStringLiteral("/photos?") + query,
                   QUrl::StrictMode);
    log::debug(QStringLiteral("[cloud_sync] Request: ") + url.toString(QUrl::FullyEncoded));
    QNetworkRequest request = makeNetworkRequest(url, 0, true);
    const auto token = owner.m_api ? owner.m_api->accessToken() : std::nullopt;
    if (token)
        request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + token->toUtf8());
    return request;
}

QCoro::Task<bool> PhotoController::CloudPoll::fetchNewPhotos()
{
    const QNetworkRequest request = photosRequest();
    const QByteArray verb("GET");
    const QByteArray noBody;
    const FetchLimits limits{owner.m_options.cloudRequestTimeout, owner.m_options.maxAnswerBytes,
                             QStringLiteral("Cloud request timed out")};
    QElapsedTimer clock;
    clock.start();
    const HttpAnswer answer = co_await fetchBounded(network, request, verb, noBody, limits);
    if (!alive())
        co_return false;
    log::debug(QStringLiteral("[cloud_sync] API responded in ") + QString::number(clock.elapsed())
               + QStringLiteral("ms (status: ") + QString::number(answer.status) + QStringLiteral(", body: ")
               + QString::number(answer.body.size()) + QStringLiteral(" bytes)"));

    response = CloudPhotosReponse::fromJson(parseObject(answer.body));
    log::debug(QStringLiteral("[cloud_sync] ") + eventcode + QStringLiteral(": found ")
               + QString::number(response.data.size()) + QStringLiteral(" new photo(s)"));
    co_return true;
}

QCoro::Task<bool> PhotoController::CloudPoll::readEventSettings()
{
    config = co_await owner.m_settings.getCloudAutoprintConfig(eventcode);
    overrides = co_await owner.m_settings.getSizeOverrides(eventcode);
    co_return alive();
}

QCoro::Task<bool> PhotoController::CloudPoll::readStoredFileIds()
{
    if (owner.cloudFileIds.contains(eventcode))
        co_return true;
    db::Finder ofThisEvent;
    ofThisEvent.filter = ofEvent(eventcode);
    const auto records = co_await db->find(photosStore, ofThisEvent);
    if (!alive())
        co_return false;
    QSet<QString> ids;
    for (const auto &record : records)
        ids.insert(record.key);
    owner.cloudFileIds.insert(eventcode, ids);
    co_return true;
}

QCoro::Task<bool> PhotoController::CloudPoll::takeBatch()
{
    for (const CloudPhoto &photo : response.data) {
        if (!stillWatched())
            co_return false;
        bool ok = false;
        CloudTryFailure failure;
        failure.reason = QStringLiteral("download failed");
        failure.nextPoll = QStringLiteral(" — will retry next poll");
        try {
            QCoro::Task<bool> processing =
                owner.processCloudPhoto(eventcode, photo, initialBatch, config, overrides, newestMicros, failure.line);
            ok = co_await std::move(processing);
            if (!alive())
                co_return false;
        } catch (const std::exception &e) {
            if (!alive())
                co_return false;
            failure.reason = text(e);
            failure.line = QStringLiteral("ERROR processing photo ") + QString::number(photo.id) + QStringLiteral(" (")
                           + photo.imageType + QStringLiteral("): ") + failure.reason + QStringLiteral(" — skipping");
            failure.nextPoll = QStringLiteral(", will retry next poll");
        }
        if (ok) {
            owner.m_cloudPhotoFailures.remove(cloudTryKey(eventcode, photo));
            cameIn.insert(photo.fileId);
        } else if (!owner.giveUpOnCloudPhoto(eventcode, photo, failure, initialBatch, newestMicros, leftOut)) {
            ++failures;
        }
    }
    co_return true;
}

QCoro::Task<bool> PhotoController::CloudPoll::retryLeftOut()
{
    QCoro::Task<QList<CloudPhotoRetry>> reading = owner.cloudRetriesOf(eventcode);
    const QList<CloudPhotoRetry> stored = co_await std::move(reading);
    if (!stillWatched())
        co_return false;
    // A photo that came in with the batch needs no retry; one left out again replaces its entry.
    QList<CloudPhotoRetry> retries;
    for (const CloudPhotoRetry &retry : stored) {
        const QString &fileId = retry.photo.fileId;
        const bool replaced = std::any_of(leftOut.begin(), leftOut.end(),
                                          [&fileId](const CloudPhotoRetry &r) { return r.photo.fileId == fileId; });
        if (!cameIn.contains(fileId) && !replaced)
            retries.append(retry);
    }
    bool changed = retries.size() != stored.size() || !leftOut.isEmpty();
    retries.append(leftOut);

    QList<CloudPhotoRetry> kept;
    for (CloudPhotoRetry retry : retries) {
        if (retry.nextTryMs > owner.nowMicros() / 1000 || !stillWatched()) {
            kept.append(retry);
            continue;
        }
        changed = true;
        QString failure;
        bool ok = false;
        std::optional<qint64> noCursor;  // the cursor has moved past it already
        try {
            QCoro::Task<bool> processing = owner.processCloudPhoto(eventcode, retry.photo, retry.initialBatch, config,
                                                                   overrides, noCursor, failure);
            ok = co_await std::move(processing);
        } catch (const std::exception &e) {
            failure = QStringLiteral("ERROR processing photo ") + QString::number(retry.photo.id) + QStringLiteral(" (")
                      + retry.photo.imageType + QStringLiteral("): ") + text(e);
        }
        if (!alive())
            co_return false;
        ++retry.tries;
        if (ok) {
            retriedIn = true;
            log::debug(QStringLiteral("[cloud_sync] Photo %1 (fileId: %2) of %3 came in on retry %4")
                           .arg(retry.photo.id)
                           .arg(retry.photo.fileId, eventcode)
                           .arg(retry.tries));
            continue;
        }
        const qint64 nowMs = owner.nowMicros() / 1000;
        if (nowMs - retry.skippedAtMs >= owner.m_options.cloudRetryFor.count()) {
            log::error(QStringLiteral("[cloud_sync] Gave up photo %1 (fileId: %2) of %3 after %4 retries over %5 h: %6")
                           .arg(retry.photo.id)
                           .arg(retry.photo.fileId, eventcode)
                           .arg(retry.tries)
                           .arg(QString::number(double(nowMs - retry.skippedAtMs) / 3'600'000.0, 'f', 1), failure),
                       where);
            continue;
        }
        const std::chrono::milliseconds delay = owner.cloudRetryDelay(retry.tries);
        retry.nextTryMs = nowMs + delay.count();
        log::debug(QStringLiteral("[cloud_sync] %1 — retry %2 of the retry list failed; next try at %3 (in %4 s)")
                       .arg(failure)
                       .arg(retry.tries)
                       .arg(PhotoSettings::formatCursorTime(retry.nextTryMs * 1000))
                       .arg(delay.count() / 1000));
        kept.append(retry);
    }
    if (!changed)
        co_return true;
    owner.m_cloudRetries.insert(eventcode, kept);
    try {
        co_await owner.m_settings.setCloudRetries(eventcode, kept);
    } catch (const std::exception &e) {
        // Not stored, so not safe to move the cursor past the photos left out now.
        log::error(QStringLiteral("[cloud_sync] Retry list of %1 not stored: %2").arg(eventcode, text(e)), where);
        if (!leftOut.isEmpty())
            ++failures;
    }
    co_return true;
}

QCoro::Task<void> PhotoController::CloudPoll::finishBatch()
{
    if (failures > 0)
        log::debug(QStringLiteral("[cloud_sync] ") + eventcode + QStringLiteral(": ") + QString::number(failures)
                   + QStringLiteral(" photo(s) failed to download — will retry next poll"));
    if (!response.data.isEmpty() || retriedIn)
        co_await owner.m_store.refresh();
}

void PhotoController::CloudPoll::sayFailed(const std::exception &e) const
{
    log::debug(QStringLiteral("[cloud_sync] ERROR in _pollCloud: ") + text(e));
    log::debug(QStringLiteral("[cloud_sync] Stack trace: (none)"));
    log::error(text(e), where);
}

QCoro::Task<void> PhotoController::CloudPoll::advanceCursor()
{
    try {
        if (newestMicros && failures == 0) {
            log::debug(QStringLiteral("[cloud_sync] Advancing timestamp cursor to ")
                       + PhotoSettings::formatCursorTime(*newestMicros));
            co_await owner.m_settings.eventSetQueryTimestampMicros(eventcode, *newestMicros);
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

// The road of one event's poll: the cursor, the new photos, the event's settings and stored
// ids, the batch, and the cursor moved past it. A failure after the cursor was read is
// logged; the cursor still moves past what came in.
QCoro::Task<void> PhotoController::pollCloud(QString eventcode)
{
    CloudPoll poll(*this, eventcode);
    QCoro::Task<bool> reading = poll.readCursor();
    const bool cursorRead = co_await std::move(reading);
    if (!cursorRead)
        co_return;
    try {
        QCoro::Task<bool> fetching = poll.fetchNewPhotos();
        const bool fetched = co_await std::move(fetching);
        if (!fetched)
            co_return;
        QCoro::Task<bool> readingSettings = poll.readEventSettings();
        const bool settingsRead = co_await std::move(readingSettings);
        if (!settingsRead)
            co_return;
        QCoro::Task<bool> readingIds = poll.readStoredFileIds();
        const bool idsRead = co_await std::move(readingIds);
        if (!idsRead)
            co_return;
        QCoro::Task<bool> taking = poll.takeBatch();
        const bool batchTaken = co_await std::move(taking);
        if (!batchTaken)
            co_return;
        QCoro::Task<bool> retrying = poll.retryLeftOut();
        const bool retried = co_await std::move(retrying);
        if (!retried)
            co_return;
        QCoro::Task<void> finishing = poll.finishBatch();
        co_await std::move(finishing);
    } catch (const std::exception &e) {
        poll.sayFailed(e);
    }
    if (!poll.stillWatched())
        co_return;
    QCoro::Task<void> advancing = poll.advanceCursor();
    co_await std::move(advancing);
}

QString PhotoController::cloudTryKey(const QString &eventcode, const CloudPhoto &photo)
{
    return eventcode + QLatin1Char('\n') + photo.fileId + QLatin1Char('\n') + photo.updatedAt;
}

bool PhotoController::giveUpOnCloudPhoto(const QString &eventcode, const CloudPhoto &photo, const CloudTryFailure &failure,
                                         bool initialBatch, std::optional<qint64> &newestMicros,
                                         QList<CloudPhotoRetry> &leftOut)
{
    const QString &line = failure.line;
    const QString &reason = failure.reason;
    const QString &nextPoll = failure.nextPoll;
    // A photo that keeps failing would hold the cursor, and with it every later photo of the
    // event, for ever: after a few tries it is left out and the cursor moves past it; it is
    // tried again on its own from the event's retry list.
    const QString key = cloudTryKey(eventcode, photo);
    const int tries = m_cloudPhotoFailures.value(key, 0) + 1;
    if (tries < m_options.cloudPhotoTries) {
        m_cloudPhotoFailures.insert(key, tries);
        if (!line.isEmpty())
            log::debug(QStringLiteral("[cloud_sync] ") + line + nextPoll);
        return false;
    }
    m_cloudPhotoFailures.remove(key);
    if (!line.isEmpty())
        log::debug(QStringLiteral("[cloud_sync] ") + line);
    CloudPhotoRetry retry;
    retry.photo = photo;
    retry.initialBatch = initialBatch;
    retry.skippedAtMs = nowMicros() / 1000;
    retry.nextTryMs = retry.skippedAtMs + cloudRetryDelay(0).count();
    leftOut.append(retry);
    log::error(QStringLiteral("[cloud_sync] Skipped photo %1 (fileId: %2) of %3 after %4 failed tries: %5; "
                              "on the retry list, next try at %6 (in %7 s)")
                   .arg(photo.id)
                   .arg(photo.fileId, eventcode)
                   .arg(tries)
                   .arg(reason, PhotoSettings::formatCursorTime(retry.nextTryMs * 1000))
                   .arg(cloudRetryDelay(0).count() / 1000),
               origin("_pollCloud"));
    if (const std::optional<qint64> updated = parseIsoMicros(photo.updatedAt))
        newestMicros = newestMicros ? std::max(*newestMicros, *updated) : *updated;
    return true;
}

std::chrono::milliseconds PhotoController::cloudRetryDelay(int tries) const
{
    std::chrono::milliseconds delay = m_options.cloudRetryFirstDelay;
    for (int i = 0; i < tries && delay < m_options.cloudRetryLongestDelay; ++i)
        delay *= 2;
    return std::min(delay, m_options.cloudRetryLongestDelay);
}

QCoro::Task<QList<CloudPhotoRetry>> PhotoController::cloudRetriesOf(QString eventcode)
{
    if (const auto it = m_cloudRetries.constFind(eventcode); it != m_cloudRetries.constEnd())
        co_return *it;
    QPointer<PhotoController> self(this);
    QList<CloudPhotoRetry> stored = co_await m_settings.getCloudRetries(eventcode);
    if (self)
        m_cloudRetries.insert(eventcode, stored);
    co_return stored;
}

// The road of one cloud photo from its address to the store and the printer, with what each
// step hands the next. It lives in processCloudPhoto's frame, which waits on every step. A
// step answers false when the controller went away meanwhile.
struct PhotoController::CloudPhotoIntake {
    CloudPhotoIntake(PhotoController &owner, const QString &eventcode, const CloudPhoto &cloud, bool initialBatch,
                     const CloudAutoprintConfig &config, const SizeOverrides &overrides,
                     std::optional<qint64> &newestMicros, QString &failure)
        : owner(owner), self(&owner), eventcode(eventcode), cloud(cloud), initialBatch(initialBatch), config(config),
          overrides(overrides), newestMicros(newestMicros), failure(failure)
    {
    }

    PhotoController &owner;
    const QPointer<PhotoController> self;
    const QString &eventcode;
    const CloudPhoto &cloud;
    const bool initialBatch;
    const CloudAutoprintConfig &config;
    const SizeOverrides &overrides;
    std::optional<qint64> &newestMicros;
    QString &failure;
    const QString id = QString::number(cloud.id);
    QString path;  // the downloaded file
    QSize size;
    std::optional<qint64> printMicros;  // when the photo was asked to print
    qint64 updatedMicros = 0;
    bool candidate = false;  // asked to print with its latest update
    int copies = 0;
    bool strip = false;
    bool freshRequest = false;  // a print request not acted on yet
    Photo photo;

    [[nodiscard]] bool alive() const { return self && !owner.m_disposed; }

    void sayProcessing() const;
    // Downloads the photo's file into the event's folder; false when that failed (`failure`
    // then says how).
    QCoro::Task<bool> download();
    // The pixel size from the file, else from the cloud's metadata.
    void readSize();
    // The print request, copies and cut from the cloud's metadata.
    void readPrintRequest();
    void makeRecord();
    // A photo stored already whose print request is new is counted as reprinted.
    QCoro::Task<bool> trackReprint();
    QCoro::Task<bool> store();
    void sayAutoprintState(bool autoprint) const;
    // Prints the photo when it asks for it, autoprint is on, the batch is no initial one, its
    // type is enabled, it has copies and its request was not acted on before.
    void printIfAsked();
};

void PhotoController::CloudPhotoIntake::sayProcessing() const
{
    log::debug(QStringLiteral("[cloud_sync] Processing photo ") + id + QStringLiteral(" (fileId: ") + cloud.fileId
               + QStringLiteral("), type=") + cloud.imageType + QStringLiteral(", updatedAt=") + cloud.updatedAt);
}

QCoro::Task<bool> PhotoController::CloudPhotoIntake::download()
{
    const QUrl imageUrl(cloud.imageUrl);
    const QString fileName = imageUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    if (fileName.isEmpty())
        throw std::invalid_argument("The image address has no file name");
    QElapsedTimer clock;
    clock.start();
    const auto downloaded = co_await owner.downloadPhoto(imageUrl, fileName, eventcode, cloud.fileId);
    if (!alive())
        co_return false;
    if (!downloaded) {
        // Logged by the poll, which knows when it is tried again.
        failure = QStringLiteral("FAILED to download photo ") + id + QStringLiteral(" (") + cloud.imageType
                  + QStringLiteral(") after ") + QString::number(clock.elapsed()) + QStringLiteral("ms");
        co_return false;
    }
    log::debug(QStringLiteral("[cloud_sync] Downloaded photo ") + id + QStringLiteral(" (") + cloud.imageType
               + QStringLiteral(") in ") + QString::number(clock.elapsed()) + QStringLiteral("ms"));
    path = *downloaded;
    co_return true;
}

void PhotoController::CloudPhotoIntake::readSize()
{
    size = getCloudPhotoSize(cloud, path);
    log::debug(QStringLiteral("[cloud_sync] Photo size: ") + QString::number(size.width()) + QLatin1Char('x')
               + QString::number(size.height()));
}

void PhotoController::CloudPhotoIntake::readPrintRequest()
{
    const auto printRequest = lastOf(cloud.metadata, QStringLiteral("print-timestamp"));
    printMicros = printRequest ? parseIsoMicros(*printRequest) : std::nullopt;
    const std::optional<qint64> updated = parseIsoMicros(cloud.updatedAt);
    if (!updated)
        throw std::invalid_argument("\"updated_at\" is not a time: " + cloud.updatedAt.toStdString());
    updatedMicros = *updated;
    candidate = printMicros && (updatedMicros - 180'000'000LL) < *printMicros;
    copies = decimalOr(lastOf(cloud.metadata, QStringLiteral("copies")), 0);
    strip = decimalOr(lastOf(cloud.metadata, QStringLiteral("cut")), 0) == 1;
}

void PhotoController::CloudPhotoIntake::makeRecord()
{
    photo.id = id;
    photo.fileId = cloud.fileId;
    photo.address = path;
    photo.isStrip = strip;
    photo.copies = copies;
    photo.width = size.width();
    photo.height = size.height();
    photo.eventcode = eventcode;
    photo.timestamp = owner.nowMicros();
    photo.imageType = cloud.imageType;
    photo.source = PhotoSource::cloud;
    photo.path = path;
}

QCoro::Task<bool> PhotoController::CloudPhotoIntake::trackReprint()
{
    // A print request is acted on once: a batch that is asked for again (because another
    // photo of it failed) must not print the same request on every tick.
    freshRequest = candidate && owner.m_actedPrintRequests.value(cloud.fileId, -1) != *printMicros;
    const bool known = owner.cloudFileIds.value(eventcode).contains(cloud.fileId);
    if (!known || !candidate || !freshRequest)
        co_return true;
    const int total = config.additionalCopies + copies;
    co_await owner.m_store.updatePhotoReprint(cloud.fileId, owner.nowMicros(), total);
    if (!alive())
        co_return false;
    log::debug(QStringLiteral("[reprint] Tracked reprint for photo ") + cloud.fileId + QStringLiteral(": ")
               + QString::number(total) + QStringLiteral(" copies (") + QString::number(copies)
               + QStringLiteral(" base + ") + QString::number(config.additionalCopies)
               + QStringLiteral(" additional)"));
    co_return true;
}

QCoro::Task<bool> PhotoController::CloudPhotoIntake::store()
{
    co_await owner.m_store.addPhoto(photo, true);
    if (!alive())
        co_return false;
    owner.cloudFileIds[eventcode].insert(cloud.fileId);
    newestMicros = newestMicros ? std::max(*newestMicros, updatedMicros) : updatedMicros;
    co_return true;
}

void PhotoController::CloudPhotoIntake::sayAutoprintState(bool autoprint) const
{
    log::debug(QStringLiteral("[autoprint] Photo ") + id + QStringLiteral(" (") + cloud.imageType
               + QStringLiteral("): tryPrint=") + (candidate ? QStringLiteral("true") : QStringLiteral("false"))
               + QStringLiteral(", autoprint=") + (autoprint ? QStringLiteral("true") : QStringLiteral("false"))
               + QStringLiteral(", isInitialDownload=") + (initialBatch ? QStringLiteral("true") : QStringLiteral("false")));
    log::debug(QStringLiteral("[autoprint] print-timestamp: ")
               + (printMicros ? PhotoSettings::formatCursorTime(*printMicros) : QStringLiteral("null"))
               + QStringLiteral(", updatedAt: ") + PhotoSettings::formatCursorTime(updatedMicros));
    if (!printMicros) {
        log::debug(QStringLiteral("[autoprint] WARNING: No print-timestamp metadata found!"));
    } else if (!candidate) {
        log::debug(QStringLiteral("[autoprint] BLOCKED: print-timestamp is ")
                   + QString::number((updatedMicros - *printMicros) / 1'000'000)
                   + QStringLiteral("s before updatedAt (must be within 3min)"));
    }
}

void PhotoController::CloudPhotoIntake::printIfAsked()
{
    const bool autoprint = owner.m_print && owner.m_print->autoprint.get();
    sayAutoprintState(autoprint);
    if (!candidate || !autoprint || initialBatch) {
        if (autoprint)
            log::debug(QStringLiteral("[autoprint] NOT PRINTING: conditions not met"));
        return;
    }
    const QString testedType = CloudAutoprintConfig::allTypes.contains(cloud.imageType) ? cloud.imageType
                                                                                       : QStringLiteral("photo");
    if (!config.isEnabled(testedType)) {
        log::debug(QStringLiteral("[autoprint] BLOCKED: imageType \"") + cloud.imageType
                   + QStringLiteral("\" not enabled in cloudConfig"));
        return;
    }
    const int total = config.additionalCopies + copies;
    if (total < 1) {
        log::debug(QStringLiteral("[autoprint] SKIPPED: total copies is 0 (no metadata copies and no additional copies)"));
        return;
    }
    if (!freshRequest) {
        log::debug(QStringLiteral("[autoprint] SKIPPED: print request of photo ") + cloud.fileId
                   + QStringLiteral(" already handled"));
        return;
    }
    owner.m_actedPrintRequests.insert(cloud.fileId, *printMicros);
    log::debug(QStringLiteral("[autoprint] PRINTING: ") + QString::number(total) + QStringLiteral(" copies (")
               + QString::number(copies) + QStringLiteral(" base + ") + QString::number(config.additionalCopies)
               + QStringLiteral(" additional) of ") + cloud.imageType);
    owner.startPrint(photo, total, overrides);
}

// The road of one cloud photo: download, size, print request, record, the event, reprint,
// store, print. Answers whether the photo came in.
QCoro::Task<bool> PhotoController::processCloudPhoto(QString eventcode, CloudPhoto cloud, bool initialBatch,
                                                     CloudAutoprintConfig config, SizeOverrides overrides,
                                                     std::optional<qint64> &newestMicros, QString &failure)
{
    CloudPhotoIntake intake(*this, eventcode, cloud, initialBatch, config, overrides, newestMicros, failure);
    intake.sayProcessing();
    QCoro::Task<bool> downloading = intake.download();
    const bool downloaded = co_await std::move(downloading);
    if (!downloaded)
        co_return false;
    intake.readSize();
    intake.readPrintRequest();
    intake.makeRecord();
    if (m_events)
        co_await m_events->ensureFromCloudAsync(eventcode);
    if (!intake.alive())
        co_return false;
    QCoro::Task<bool> tracking = intake.trackReprint();
    const bool tracked = co_await std::move(tracking);
    if (!tracked)
        co_return false;
    QCoro::Task<bool> storing = intake.store();
    const bool stored = co_await std::move(storing);
    if (!stored)
        co_return false;
    intake.printIfAsked();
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
