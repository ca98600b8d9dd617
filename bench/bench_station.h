#pragma once

// What the benchmarks of the network print road share, next to a private cupsd (see
// underCupsdFixture): the station's real controllers with the web server on a loopback port
// (the emulated printers' DNS-SD tool is a stand-in, so nothing is announced), photo-like
// JPEGs and IPP requests written by hand.

#include "bench_support.h"
#include "halvex_program.h"
#include "loopback_web.h"

#include "platform/credential_store.h"
#include "shell/station_builder.h"
#include "sources/events_controller.h"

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

using test::appendIppAttribute;

// A whole HTTP request carrying an IPP operation for the emulated printer `key`.
inline QByteArray ippRequest(quint16 port, const QString &key, int operation, int requestId,
                             const QByteArray &jpeg = {})
{
    QByteArray body;
    body.append('\x01').append('\x01').append(char(operation >> 8)).append(char(operation & 0xFF));
    body.append(char(requestId >> 24)).append(char(requestId >> 16)).append(char(requestId >> 8)).append(char(requestId));
    body.append('\x01');
    appendIppAttribute(body, '\x47', "attributes-charset", "utf-8");
    appendIppAttribute(body, '\x48', "attributes-natural-language", "en");
    appendIppAttribute(body, '\x45', "printer-uri", QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(port).arg(key).toUtf8());
    if (!jpeg.isEmpty()) {
        appendIppAttribute(body, '\x42', "requesting-user-name", "bench");
        appendIppAttribute(body, '\x42', "job-name", "bench.jpg");
        appendIppAttribute(body, '\x49', "document-format", "image/jpeg");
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
// server over a fresh folder, built by the product's station builder, the halvex_photo queue
// of the fixture selected. start() does it all; a benchmark that wants the parts otherwise
// calls them in turn.
class BenchStation : public StationBuilder
{
public:
    bool start(PrintController::Options printOptions = {})
    {
        printOptions.pollInterval = std::chrono::hours(1);
        printOptions.handOffDelay = std::chrono::milliseconds(0);
        startPrinting(printOptions);
        if (!selectPhotoPrinter())
            return false;
        startSources();
        startWeb(webOptions());
        if (!spinUntil([&] { return web->ippRegistry().entry(QStringLiteral("w288h432-normal")).has_value(); }, 10000)) {
            std::fprintf(stderr, "the emulated printers did not appear\n");
            return false;
        }
        return true;
    }

    // Stand-ins for the DNS-SD tools (the emulated printers are announced nowhere), the
    // database, the printer back-end, analytics and remote configuration that never reach the
    // network, and the print controller.
    void startPrinting(const PrintController::Options &printOptions)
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
        options.dataFolder = root + QStringLiteral("/pellora");
        QDir().mkpath(options.dataFolder);
        options.analytics.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/mp/collect"));
        options.analytics.timeoutMs = 200;
        QDir().mkpath(root + QStringLiteral("/config"));
        QFile config(root + QStringLiteral("/config/config.json"));
        config.open(QIODevice::WriteOnly);
        config.write("{}");
        config.close();
        options.remoteConfig.url = QUrl(QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
        options.remoteConfig.packagedDir = root + QStringLiteral("/config");
        options.remoteConfig.timeoutMs = 200;
        options.print = printOptions;
        run(openDatabase());
        run(startAnalytics(QStringLiteral("bench")));
        run(startRemoteConfig());
        run(startPrinterBackEnd());
        run(StationBuilder::startPrinting(QStringLiteral("1.0.0.1")));
    }

    // Selects the fixture's halvex_photo queue and waits (up to 10 s) for its print sizes.
    bool selectPhotoPrinter()
    {
        for (const Printer &p : print->printers.get())
            if (p.name == QStringLiteral("halvex_photo"))
                print->selectedPrinter.set(p);
        if (!print->selectedPrinter.get()) {
            std::fprintf(stderr, "no halvex_photo queue\n");
            return false;
        }
        spinUntil([&] { return print->printSizes.state() == ResourceState::ready; }, 10000);
        return true;
    }

    // The events and photo controllers, without timers of their own (no cloud account, no devices).
    void startSources()
    {
        run(startEvents());
        options.photos.startTimers = false;
        run(startPhotos());
    }

    // The web server on a loopback port of its own, announcing nothing.
    [[nodiscard]] WebServerController::Options webOptions() const { return test::loopbackWebOptions(dataFolder); }

    // Creates and starts the web server over the controllers.
    void startWeb(WebServerController::Options webOptions)
    {
        run(startWebServer(std::move(webOptions)));
        run(web->start());
        port = quint16(web->port.get());
    }

    ~BenchStation() { run(close()); }

    quint16 port = 0;

private:
    QTemporaryDir m_dir;
};

} // namespace halvex::bench
