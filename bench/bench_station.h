#pragma once

// What the benchmarks of the network print road share: running next to a private cupsd
// (tests/support/cupsd-fixture), the station's real controllers with the web server on a
// loopback port (the emulated printers' DNS-SD tool is a stand-in, so nothing is announced),
// photo-like JPEGs and IPP requests written by hand.

#include "bench_support.h"

#include "analytics.h"
#include "controllers/events_controller.h"
#include "controllers/photo_controller.h"
#include "controllers/print_controller.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "printers.h"
#include "remote_config.h"
#include "server/web_server_controller.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace halvex::bench {

// Re-runs this program under its own private cupsd unless it already runs under one.
inline void underCupsdFixture(int argc, char **argv)
{
    if (!qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
        return;
    const QByteArray fixture = QByteArray(HALVEX_SOURCE_DIR) + "/tests/support/cupsd-fixture";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::vector<char *> args{const_cast<char *>(fixture.constData()), n > 0 ? self : argv[0]};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(fixture.constData(), args.data());
    std::perror("cannot run cupsd-fixture");
    std::exit(1);
}

// A photo with detail (gradients, fine noise, rings), so that decoding and encoding do the
// work a real photo makes them do.
inline QByteArray photoJpeg(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(42);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = int(random.bounded(24));
            line[x] = qRgb((x / 8 + n) & 0xFF, (y / 12 + n) & 0xFF, ((x + y) / 16 + n) & 0xFF);
        }
    }
    QPainter p(&image);
    p.setPen(QPen(Qt::white, 9));
    for (int i = 0; i < 40; ++i)
        p.drawEllipse(QPoint(w / 2, h / 2), w * 3 / 200 * i, h * 3 / 200 * i);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

inline void ippAttribute(QByteArray &body, char tag, const QByteArray &name, const QByteArray &value)
{
    body.append(tag);
    body.append(char(name.size() >> 8)).append(char(name.size() & 0xFF)).append(name);
    body.append(char(value.size() >> 8)).append(char(value.size() & 0xFF)).append(value);
}

// A whole HTTP request carrying an IPP operation for the emulated printer `key`.
inline QByteArray ippRequest(quint16 port, const QString &key, int operation, int requestId,
                             const QByteArray &jpeg = {})
{
    QByteArray body;
    body.append('\x01').append('\x01').append(char(operation >> 8)).append(char(operation & 0xFF));
    body.append(char(requestId >> 24)).append(char(requestId >> 16)).append(char(requestId >> 8)).append(char(requestId));
    body.append('\x01');
    ippAttribute(body, '\x47', "attributes-charset", "utf-8");
    ippAttribute(body, '\x48', "attributes-natural-language", "en");
    ippAttribute(body, '\x45', "printer-uri", QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(port).arg(key).toUtf8());
    if (!jpeg.isEmpty()) {
        ippAttribute(body, '\x42', "requesting-user-name", "bench");
        ippAttribute(body, '\x42', "job-name", "bench.jpg");
        ippAttribute(body, '\x49', "document-format", "image/jpeg");
    }
    body.append('\x03');
    body.append(jpeg);
    const QByteArray head = QStringLiteral("POST /ipp/print/%1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\nContent-Type: application/ipp\r\n"
                                           "Content-Length: %3\r\n\r\n")
                                .arg(key)
                                .arg(port)
                                .arg(body.size())
                                .toUtf8();
    return head + body;
}

inline QByteArray printJobRequest(quint16 port, const QString &key, const QByteArray &jpeg, int requestId)
{
    return ippRequest(port, key, 0x0002, requestId, jpeg);
}

// The length of the first whole HTTP response (with a Content-Length body) in the buffer,
// or 0 when it is not all there yet.
inline qsizetype wholeResponseLength(const QByteArray &buffer)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return 0;
    const QByteArray head = buffer.left(end).toLower();
    const qsizetype at = head.indexOf("content-length:");
    qint64 length = 0;
    if (at >= 0) {
        const qsizetype lineEnd = head.indexOf("\r\n", at);
        length = head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
    }
    return buffer.size() >= end + 4 + length ? end + 4 + length : 0;
}

// The station: database, printer back-end, print, events and photo controllers and the web
// server over a fresh folder, the halvex_photo queue of the fixture selected.
class BenchStation
{
public:
    bool start(PrintController::Options printOptions = {})
    {
        const QString root = m_dir.path();
        QDir().mkpath(root + QStringLiteral("/bin"));
        for (const char *tool : {"dns-sd", "avahi-publish"}) {
            QFile stub(root + QStringLiteral("/bin/") + QLatin1String(tool));
            stub.open(QIODevice::WriteOnly);
            // Ends with this program even when it does not get to stop it.
            stub.write("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n");
            stub.close();
            stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", root.toLocal8Bit() + "/bin:" + qgetenv("PATH"));

        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        data = root + QStringLiteral("/pellora");
        QDir().mkpath(data);
        db = run(db::Database::open(data + QStringLiteral("/.halvex.db")));
        run(Printers::initialize(db));
        Analytics::Settings analyticsSettings;
        analyticsSettings.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/mp/collect"));
        analyticsSettings.timeoutMs = 200;
        analytics = run(Analytics::create(QStringLiteral("bench"), db, analyticsSettings));
        QDir().mkpath(root + QStringLiteral("/config"));
        QFile config(root + QStringLiteral("/config/config.json"));
        config.open(QIODevice::WriteOnly);
        config.write("{}");
        config.close();
        RemoteConfig::Options remoteOptions;
        remoteOptions.url = QUrl(QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
        remoteOptions.packagedDir = root + QStringLiteral("/config");
        remoteOptions.timeoutMs = 200;
        remote = run(RemoteConfig::initialize(db, remoteOptions));
        printOptions.pollInterval = std::chrono::hours(1);
        printOptions.handOffDelay = std::chrono::milliseconds(0);
        print = run(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, printOptions));
        for (const Printer &p : print->printers.get())
            if (p.name == QStringLiteral("halvex_photo"))
                print->selectedPrinter.set(p);
        if (!print->selectedPrinter.get()) {
            std::fprintf(stderr, "no halvex_photo queue\n");
            return false;
        }
        spinUntil([&] { return print->printSizes.state() == ResourceState::ready; }, 10000);
        events = run(EventsController::create(nullptr, db, data));
        PhotoController::Options photoOptions;
        photoOptions.dataFolder = data;
        photoOptions.startTimers = false;
        photos = run(PhotoController::create(remote, nullptr, db, nullptr, events.get(), print.get(), photoOptions));

        WebServerController::Collaborators collaborators;
        collaborators.database = db;
        collaborators.eventsController = events.get();
        collaborators.photoController = photos.get();
        collaborators.printController = print.get();
        WebServerController::Options webOptions;
        webOptions.ports = {0};
        webOptions.address = QHostAddress::LocalHost;
        webOptions.announce = false;
        webOptions.advertiseSettle = std::chrono::milliseconds(0);
        webOptions.dataFolder = data;
        web = run(WebServerController::create(collaborators, webOptions));
        run(web->start());
        port = quint16(web->port.get());
        if (!spinUntil([&] { return web->ippRegistry().entry(QStringLiteral("w288h432-normal")).has_value(); }, 10000)) {
            std::fprintf(stderr, "the emulated printers did not appear\n");
            return false;
        }
        return true;
    }

    ~BenchStation()
    {
        if (web) {
            run(web->stop());
            web->dispose();
        }
        web.reset();
        if (photos)
            photos->dispose();
        photos.reset();
        if (events)
            events->dispose();
        events.reset();
        if (print)
            print->dispose();
        print.reset();
        if (analytics)
            analytics->dispose();
        if (db)
            run(db->close());
    }

    QString data;
    quint16 port = 0;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<RemoteConfig> remote;
    std::unique_ptr<PrintController> print;
    std::unique_ptr<EventsController> events;
    std::unique_ptr<PhotoController> photos;
    std::unique_ptr<WebServerController> web;

private:
    QTemporaryDir m_dir;
};

} // namespace halvex::bench
