#include "server/static_files.h"

#include "platform/log.h"

#include <QFile>
#include <QUrl>

namespace halvex {

std::optional<QByteArray> readResourceAsset(const QString &path)
{
    QFile file(QStringLiteral(":/") + path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

AssetReader folderAssetReader(const QString &root)
{
    if (root.isEmpty())
        return readResourceAsset;
    return [root](const QString &path) -> std::optional<QByteArray> {
        QFile file(root + QLatin1Char('/') + path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    };
}

WebAssets loadWebAssets(const AssetReader &reader)
{
    WebAssets assets;
    const std::optional<QByteArray> index = reader ? reader(QStringLiteral("assets/web/index.html")) : std::nullopt;
    if (!index) {
        log::debug(QStringLiteral("Failed to load web assets: assets/web/index.html not found"));
        return assets;
    }
    assets.insert(QStringLiteral("index.html"), *index);
    assets.insert(QString(), *index);
    for (const QString &name : {QStringLiteral("app.js"), QStringLiteral("styles.css"), QStringLiteral("tailwind.js")}) {
        if (auto content = reader(QStringLiteral("assets/web/") + name))
            assets.insert(name, *content);
    }
    log::debug(QStringLiteral("Loaded %1 web assets").arg(assets.size()));
    return assets;
}

QByteArray contentTypeFor(const QString &name)
{
    static const std::pair<const char *, const char *> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
    };
    for (const auto &[ending, type] : types)
        if (name.endsWith(QLatin1String(ending)))
            return QByteArray(type);
    return QByteArrayLiteral("text/plain; charset=utf-8");
}

http::HttpResponse serveStaticFile(const WebAssets &assets, const http::HttpRequest &request)
{
    QString name = QUrl::fromPercentEncoding(request.path().toUtf8());
    if (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    if (name.isEmpty())
        name = QStringLiteral("index.html");
    const auto it = assets.constFind(name);
    if (it != assets.constEnd()) {
        const QByteArray type = contentTypeFor(name);
        http::HttpResponse response = http::HttpResponse::bytes(200, *it, type);
        response.setTextBody(!type.startsWith("image/") || type.startsWith("image/svg"));
        return response;
    }
    const auto index = assets.constFind(QStringLiteral("index.html"));
    if (index == assets.constEnd())
        return http::HttpResponse::text(404, QStringLiteral("{\"error\":\"Not found\"}"), QByteArrayLiteral("application/json"));
    return http::HttpResponse::bytes(200, *index, QByteArrayLiteral("text/html; charset=utf-8"));
}

} // namespace halvex
