#pragma once

// What the printing tests share: a fresh database with the printer back-end over it, the
// private cupsd's capture folders (read through support/cups_capture.h), photos on disk and
// the collaborators of the controller (analytics that never reaches the network, a packaged
// remote configuration).

#include "services/analytics.h"
#include "db/database.h"
#include "models/photo.h"
#include "platform/credential_store.h"
#include "printing/printers.h"
#include "services/remote_config.h"
#include "support/cups_capture.h"
#include "test_env.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

namespace halvex::test {

// Forgets what the queue captured so far.
inline void clearCaptured(const QString &queue)
{
    QDir dir(captureDir(queue));
    for (const QString &f : dir.entryList(QDir::Files))
        dir.remove(f);
}

// Waits until CUPS has finished every job of the queue (lpstat -o lists none), so that a
// test sharing the queue with an earlier one doesn't see that test's jobs arrive late.
inline bool waitForIdleQueue(const QString &queue, std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    return waitUntil([&] {
        QProcess process;
        process.start(QStringLiteral("lpstat"), {QStringLiteral("-o"), queue});
        process.waitForFinished(5000);
        return process.exitCode() == 0 && process.readAllStandardOutput().trimmed().isEmpty();
    }, timeout);
}

// Runs a CUPS command-line tool against the private server; answers its exit code.
inline int cupsTool(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(20000);
    if (process.exitCode() != 0)
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    return process.exitCode();
}

inline std::shared_ptr<db::Database> openDatabase(const QString &name)
{
    const QString dir = freshDir(name);
    return await(db::Database::open(dir + QStringLiteral("/.halvex.db")));
}

// Analytics that queues events but never reaches a real service (the discard port).
inline Analytics::Settings offlineAnalyticsSettings()
{
    Analytics::Settings settings;
    settings.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/mp/collect"));
    settings.timeoutMs = 500;
    return settings;
}

inline std::shared_ptr<Analytics> offlineAnalytics(std::shared_ptr<db::Database> db)
{
    Analytics::Settings settings = offlineAnalyticsSettings();
    return await(Analytics::create(QStringLiteral("test-client"), std::move(db), std::move(settings)));
}

// The options of a remote configuration read from a fresh packaged folder holding config.json
// with `values` (and the companion files), never fetched.
inline RemoteConfig::Options packagedConfigOptions(const QString &folderName, const db::Json &values,
                                                   const QMap<QString, QByteArray> &companions = {})
{
    const QString dir = freshDir(folderName);
    QFile config(dir + QStringLiteral("/config.json"));
    config.open(QIODevice::WriteOnly);
    config.write(QByteArray::fromStdString(values.dump()));
    config.close();
    for (auto it = companions.begin(); it != companions.end(); ++it) {
        QFile f(dir + QLatin1Char('/') + it.key());
        f.open(QIODevice::WriteOnly);
        f.write(it.value());
    }
    RemoteConfig::Options options;
    options.url = QUrl(QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
    options.packagedDir = dir;
    options.timeoutMs = 500;
    return options;
}

// A remote configuration read from a packaged folder holding config.json with `values`.
inline std::shared_ptr<RemoteConfig> packagedConfig(std::shared_ptr<db::Database> db, const QString &folderName,
                                                    const db::Json &values,
                                                    const QMap<QString, QByteArray> &companions = {})
{
    RemoteConfig::Options options = packagedConfigOptions(folderName, values, companions);
    return await(RemoteConfig::initialize(std::move(db), std::move(options)));
}

inline QByteArray imageBytes(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return bytes;
}

// A photo file of w x h: grey with a dark frame, saved as JPEG or PNG by its suffix.
inline QString writePhotoFile(const QString &path, int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(150, 150, 150));
    QPainter p(&image);
    p.fillRect(0, 0, w, 10, Qt::black);
    p.fillRect(0, 0, 10, h, Qt::black);
    p.end();
    const bool png = path.endsWith(QLatin1String(".png"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(imageBytes(image, png ? "PNG" : "JPEG"));
    return path;
}

inline Photo makePhoto(const QString &fileId, const QString &path, int w, int h, bool strip = false)
{
    Photo photo;
    photo.id = fileId;
    photo.fileId = fileId;
    photo.address = path;
    photo.isStrip = strip;
    photo.width = w;
    photo.height = h;
    photo.eventcode = QStringLiteral("EVT1");
    photo.imageType = QStringLiteral("photo");
    photo.path = path;
    photo.source = PhotoSource::cloud;
    return photo;
}

inline QImage pngImage(const QByteArray &bytes)
{
    return QImage::fromData(bytes, "PNG");
}

} // namespace halvex::test
