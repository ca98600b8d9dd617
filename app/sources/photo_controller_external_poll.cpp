// The external-source poll: each tick asks every enabled external submission source of an
// event (over HTTPS, with its password) for the submissions since its cursor, downloads and
// stores their images and autoprints them.

#include "sources/photo_controller.h"
#include "sources/photo_controller_internal.h"

#include "printing/print_controller.h"
#include "platform/bounded_fetch.h"
#include "platform/log.h"
#include "platform/utils.h"

#include <QImageReader>

namespace halvex {

using db::Json;
using namespace photointake;
using answers::optionalText;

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
        const FetchLimits limits{m_options.externalRequestTimeout, m_options.maxAnswerBytes,
                                 QStringLiteral("External source request timed out")};
        const HttpAnswer answer =
            co_await fetchBounded(network, request, "POST", QByteArray::fromStdString(body.dump()), limits);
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
    const bool stored = co_await db->exists(photosStore, *id);  // not in the if: README, Conventions
    if (stored)
        co_return std::nullopt;
    if (!self || m_disposed)
        co_return std::nullopt;
    const QString fileName = imageUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
    const auto path = co_await downloadPhoto(imageUrl, fileName, eventcode, *id);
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
    const bool added = co_await m_store.addPhoto(photo, true);
    if (!added)
        co_return std::nullopt;
    co_return photo;
}

} // namespace halvex
