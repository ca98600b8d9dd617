#pragma once

// The browser interface's files, served from memory. They are read once from the
// application's asset store ("assets/web/<name>", compiled into the resources).

#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace halvex {

// File name ("index.html", and "" for the index too) -> content.
using WebAssets = QHash<QString, QByteArray>;

// Reads one asset by its path in the asset store ("assets/web/app.js"); none when missing.
using AssetReader = std::function<std::optional<QByteArray>(const QString &path)>;

// The resource ":/<path>".
[[nodiscard]] std::optional<QByteArray> readResourceAsset(const QString &path);
// An asset reader over a folder that holds "assets/web/..." (or the resources when empty).
[[nodiscard]] AssetReader folderAssetReader(const QString &root);

// The index page (also under ""), then "app.js", "styles.css", "tailwind.js" where present.
// Without an index page nothing is loaded.
[[nodiscard]] WebAssets loadWebAssets(const AssetReader &reader);

// The content type of a file by its name's ending.
[[nodiscard]] QByteArray contentTypeFor(const QString &name);

// A known file with its type; any other name gets the index page (the interface routes by
// itself); without an index page 404 {"error": "Not found"}.
[[nodiscard]] http::HttpResponse serveStaticFile(const WebAssets &assets, const http::HttpRequest &request);

} // namespace halvex
