// The downloads: one image from a peer into its event's folder (and into the event's copy
// folder when one is set), each file replaced whole so that no partial photo stands under its name.

#include "sources/photo_controller.h"
#include "sources/photo_controller_internal.h"

#include "platform/bounded_fetch.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrlQuery>

namespace halvex {

using db::Json;
using namespace photointake;

namespace {

bool hasExtension(const QString &name)
{
    return name.indexOf(QLatin1Char('.'), 1) >= 1;
}

// The name itself when no file has it yet, else the first free "<stem>-<n>.<suffix>" from 2 on:
// two photos of one event may well come with the same name (two phones' "001.jpg").
QString freeFileName(const QDir &folder, const QString &name)
{
    if (!QFileInfo::exists(folder.filePath(name)))
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString suffix = dot > 0 ? name.mid(dot) : QString();
    for (int n = 2;; ++n) {
        const QString candidate = stem + QLatin1Char('-') + QString::number(n) + suffix;
        if (!QFileInfo::exists(folder.filePath(candidate)))
            return candidate;
    }
}

} // namespace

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

QCoro::Task<std::optional<QString>> PhotoController::downloadPhoto(QUrl uri, QString name, QString eventcode,
                                                                  QString fileId)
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

        // A photo already stored (a cloud photo listed again) is downloaded into its own file.
        const QString folder = QDir(dataFolder).filePath(eventcode);
        QString ownPath;
        if (!fileId.isEmpty()) {
            const db::Value record = co_await db->get(photosStore, fileId);
            if (!self)
                co_return std::nullopt;
            if (record && record->is_object()) {
                const auto stored = record->find("path");
                if (stored != record->end() && stored->is_string()) {
                    const QFileInfo info(QString::fromStdString(stored->get<std::string>()));
                    if (QDir(info.absolutePath()) == QDir(folder))
                        ownPath = info.absoluteFilePath();
                }
            }
        }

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
        if (!QDir().mkpath(folder))
            throw std::runtime_error("Cannot create the folder " + folder.toStdString());
        // The name is chosen and the file written without a wait in between, so no other
        // download can take the same free name meanwhile.
        if (!ownPath.isEmpty())
            finalName = QFileInfo(ownPath).fileName();
        else
            finalName = freeFileName(QDir(folder), finalName);
        const QString path = QDir(folder).filePath(finalName);
        replaceFileAtomically(path, answer.body);

        // The copy folder is the operator's: it must exist, and a failed copy leaves the
        // good download in the event folder standing.
        // (Read through a settings reader of its own: the controller may be gone by now.)
        PhotoSettings settings(db);
        const std::optional<QString> mirror = co_await settings.getMirrorPath(eventcode);
        const QString mirrorFolder = mirror.value_or(QString());
        if (!mirrorFolder.isEmpty()) {
            try {
                if (!QFileInfo(mirrorFolder).isDir())
                    throw std::runtime_error("The copy folder " + mirrorFolder.toStdString() + " does not exist");
                replaceFileAtomically(QDir(mirrorFolder).filePath(finalName), answer.body);
            } catch (const std::exception &e) {
                log::error(QStringLiteral("Failed to copy the photo into the copy folder: ") + text(e), where);
            }
        }
        co_return path;
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> PhotoController::downloadDevicePhoto(Device device, QString address, QString eventcode,
                                                                        QString fileId)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(device.host);
    url.setPort(device.port);
    url.setPath(QStringLiteral("/photo"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("address"), QString::fromLatin1(QUrl::toPercentEncoding(address)));
    url.setQuery(query);
    co_return co_await downloadPhoto(url, address, eventcode, fileId);
}

} // namespace halvex
