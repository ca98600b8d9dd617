#pragma once

// What the benchmarks that print through the real program from outside share: the `halvex`
// program started next to the private cupsd of tests/support/cupsd-fixture with a queue of
// the benchmark's own selected, photos made like a camera's (smooth gradients, fine noise,
// JPEG at quality 90), Print-Job requests written by hand, and the capture backend's folder
// read as the printer would see its pages arrive. Qt only: nothing of the program is linked.

#include "halvex_program.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <cstdio>

namespace halvex::bench::outside {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A photo-like JPEG of w x h (quality 90): gradients with fine noise and a few sharp edges.
inline QByteArray photoJpeg(int w, int h, quint32 seed = 42)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = int(random.bounded(24));
            line[x] = qRgb((x * 255 / w + n) & 0xFF, (y * 255 / h + n) & 0xFF, ((x + y) * 127 / (w + h) + 64 + n) & 0xFF);
        }
    }
    QPainter p(&image);
    p.setPen(QPen(Qt::white, std::max(3, w / 400)));
    for (int i = 1; i < 30; ++i)
        p.drawEllipse(QPoint(w / 2, h / 2), w * i / 60, h * i / 60);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

inline int runTool(const QString &name, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}), args);
    p.waitForFinished(60000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

inline QString captureFolder(const QString &queue)
{
    return qEnvironmentVariable("HALVEX_CUPS_CAPTURE_DIR") + QLatin1Char('/') + queue;
}

// A queue of the private cupsd printing into the capture backend: the fixture's photo
// printer (4x6 and others at 300 dpi); with `raster`, CUPS's own image filter (imagetoraster)
// is its driver for PNG and JPEG, as a photo printer's is, else PNG passes through as it is.
inline bool addQueue(const QString &queue, const QString &folder, bool raster)
{
    QFile source(qEnvironmentVariable("HALVEX_CUPS_PPD_DIR") + QStringLiteral("/halvex-photo.ppd"));
    if (!source.open(QIODevice::ReadOnly))
        return false;
    QByteArray ppd = source.readAll();
    if (raster)
        ppd.replace(QByteArray("*cupsFilter2: \"image/png image/png 0 -\""),
                    QByteArray("*cupsFilter2: \"image/png application/vnd.cups-raster 100 imagetoraster\"\n"
                               "*cupsFilter2: \"image/jpeg application/vnd.cups-raster 100 imagetoraster\""));
    const QString path = folder + QLatin1Char('/') + queue + QStringLiteral(".ppd");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(ppd);
    out.close();
    return runTool(QStringLiteral("lpadmin"), {QStringLiteral("-p"), queue, QStringLiteral("-E"), QStringLiteral("-v"),
                                               QStringLiteral("capture:") + captureFolder(queue), QStringLiteral("-P"), path})
        == 0;
}

// The pages the capture backend has finished for the queue (it writes a job's .info last).
inline int capturedPages(const QString &queue)
{
    return int(QDir(captureFolder(queue)).entryList({QStringLiteral("job-*.info")}, QDir::Files).size());
}

// Waits (polling every 2 ms) until the queue's backend has `count` pages; false after the limit.
inline bool waitForPages(const QString &queue, int count, double limitSeconds)
{
    const auto start = Clock::now();
    while (capturedPages(queue) < count) {
        if (secondsSince(start) > limitSeconds)
            return false;
        QThread::usleep(2000);
    }
    return true;
}

// Empties the capture folder of the queue (the pages are large).
inline void clearPages(const QString &queue)
{
    QDir dir(captureFolder(queue));
    for (const QString &name : dir.entryList({QStringLiteral("job-*")}, QDir::Files))
        dir.remove(name);
}

// A whole HTTP request (no Expect, so the body follows at once) carrying a Print-Job of the
// JPEG for the emulated printer `key` of the program at the port.
inline QByteArray printJobRequest(quint16 port, const QString &key, const QByteArray &jpeg, int requestId)
{
    QByteArray body;
    body.append('\x01').append('\x01').append('\x00').append('\x02');
    body.append(char(requestId >> 24)).append(char(requestId >> 16)).append(char(requestId >> 8)).append(char(requestId));
    body.append('\x01');
    test::appendIppAttribute(body, '\x47', "attributes-charset", "utf-8");
    test::appendIppAttribute(body, '\x48', "attributes-natural-language", "en");
    test::appendIppAttribute(body, '\x45', "printer-uri",
                             QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(port).arg(key).toUtf8());
    test::appendIppAttribute(body, '\x42', "requesting-user-name", "guest");
    test::appendIppAttribute(body, '\x42', "job-name", "photo.jpg");
    test::appendIppAttribute(body, '\x49', "document-format", "image/jpeg");
    body.append('\x03');
    body.append(jpeg);
    const QByteArray head = QStringLiteral("POST /ipp/print/%1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\nContent-Type: application/ipp\r\n"
                                           "Content-Length: %3\r\nConnection: close\r\n\r\n")
                                .arg(key)
                                .arg(port)
                                .arg(body.size())
                                .toUtf8();
    return head + body;
}

// The real program with the queue selected as its printer, on a port of its own, headless,
// off the message buses (nothing announced), its data below `root`.
class Station
{
public:
    bool start(const QString &root, const QString &queue)
    {
        port = test::freePort();
        home = root + QStringLiteral("/station");
        if (!test::writeDatabaseFile(test::programDataFolder(home),
                                     {{"settings", "server_port", QByteArray::number(port)},
                                      {"settings", "selectedPrinter", '"' + queue.toUtf8() + '"'}}))
            return false;
        QProcessEnvironment env = test::programEnvironment(home);
        test::keepOffTheBus(env);
        if (!m_program.start(home, env))
            return false;
        // Ready once the 4x6 printer answers for itself.
        const auto start = Clock::now();
        while (secondsSince(start) < 60) {
            if (test::printerAttributes(port, QStringLiteral("/ipp/print/w288h432-normal"), 2000).contains("w288h432-normal"))
                return true;
            if (!m_program.isRunning())
                return false;
            QThread::msleep(50);
        }
        return false;
    }
    void stop() { m_program.stop(); }
    [[nodiscard]] QByteArray log() const { return m_program.log(); }
    [[nodiscard]] qint64 processId() const { return m_program.processId(); }

    quint16 port = 0;
    QString home;

private:
    test::HalvexProgram m_program;
};

// Adds the capture queue and starts the station on it; says on standard error what failed.
inline bool startOnNewQueue(Station &station, const QString &folder, const QString &queue, bool raster)
{
    if (!addQueue(queue, folder, raster)) {
        std::fprintf(stderr, "cannot add the queue\n");
        return false;
    }
    if (!station.start(folder, queue)) {
        std::fprintf(stderr, "the station did not start:\n%s\n", station.log().right(4000).constData());
        return false;
    }
    return true;
}

} // namespace halvex::bench::outside
