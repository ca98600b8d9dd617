// The network print road against its own core: from the end of an IPP Print-Job upload of a
// 6-megapixel JPEG to the job handed to CUPS (the intake's "completed successfully", which
// follows the submission), measured against the bare decode + transform + PNG encode of the
// same image in the same run. Target: road <= 1.3 x bare.
//
// Runs its own private cupsd (tests/support/cupsd-fixture) unless started under one; the
// emulated printers' DNS-SD tool is a stand-in, so nothing is announced.

#include "bench_support.h"

#include "analytics.h"
#include "controllers/events_controller.h"
#include "controllers/photo_controller.h"
#include "controllers/print_controller.h"
#include "controllers/print_image_codec.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "printers.h"
#include "remote_config.h"
#include "server/web_server_controller.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace halvex;
using Clock = std::chrono::steady_clock;

namespace {

using halvex::bench::run;


bool spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A 6-megapixel photo with detail, so that decoding and encoding do real work.
QByteArray sixMegapixelJpeg()
{
    QImage image(2000, 3000, QImage::Format_RGB32);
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
        p.drawEllipse(QPoint(1000, 1500), 30 * i, 45 * i);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

void attribute(QByteArray &body, char tag, const QByteArray &name, const QByteArray &value)
{
    body.append(tag);
    body.append(char(name.size() >> 8)).append(char(name.size() & 0xFF)).append(name);
    body.append(char(value.size() >> 8)).append(char(value.size() & 0xFF)).append(value);
}

QByteArray printJobRequest(quint16 port, const QString &key, const QByteArray &jpeg, int requestId)
{
    QByteArray body = QByteArray::fromHex("01010002");
    body.append(char(requestId >> 24)).append(char(requestId >> 16)).append(char(requestId >> 8)).append(char(requestId));
    body.append('\x01');
    attribute(body, '\x47', "attributes-charset", "utf-8");
    attribute(body, '\x48', "attributes-natural-language", "en");
    attribute(body, '\x45', "printer-uri", QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(port).arg(key).toUtf8());
    attribute(body, '\x42', "requesting-user-name", "bench");
    attribute(body, '\x42', "job-name", "bench.jpg");
    attribute(body, '\x49', "document-format", "image/jpeg");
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int benchmark()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    // A stand-in for the DNS-SD tools: the emulated printers are announced nowhere.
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
    const QString data = root + QStringLiteral("/pellora");
    QDir().mkpath(data);
    auto db = run(db::Database::open(data + QStringLiteral("/.halvex.db")));
    run(Printers::initialize(db));
    Analytics::Settings analyticsSettings;
    analyticsSettings.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/mp/collect"));
    analyticsSettings.timeoutMs = 200;
    auto analytics = run(Analytics::create(QStringLiteral("bench"), db, analyticsSettings));
    QDir().mkpath(root + QStringLiteral("/config"));
    QFile config(root + QStringLiteral("/config/config.json"));
    config.open(QIODevice::WriteOnly);
    config.write("{}");
    config.close();
    RemoteConfig::Options remoteOptions;
    remoteOptions.url = QUrl(QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
    remoteOptions.packagedDir = root + QStringLiteral("/config");
    remoteOptions.timeoutMs = 200;
    auto remote = run(RemoteConfig::initialize(db, remoteOptions));
    PrintController::Options printOptions;
    printOptions.pollInterval = std::chrono::hours(1);
    printOptions.handOffDelay = std::chrono::milliseconds(0);
    auto print = run(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, printOptions));
    for (const Printer &p : print->printers.get())
        if (p.name == QStringLiteral("halvex_photo"))
            print->selectedPrinter.set(p);
    if (!print->selectedPrinter.get()) {
        std::fprintf(stderr, "web_print_road: no halvex_photo queue\n");
        return 1;
    }
    spinUntil([&] { return print->printSizes.state() == ResourceState::ready; }, 10000);
    auto events = run(EventsController::create(nullptr, db, data));
    PhotoController::Options photoOptions;
    photoOptions.dataFolder = data;
    photoOptions.startTimers = false;
    auto photos = run(PhotoController::create(remote, nullptr, db, nullptr, events.get(), print.get(), photoOptions));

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
    auto web = run(WebServerController::create(collaborators, webOptions));
    run(web->start());
    const quint16 port = quint16(web->port.get());
    if (!spinUntil([&] { return web->ippRegistry().entry(QStringLiteral("w288h432-normal")).has_value(); }, 10000)) {
        std::fprintf(stderr, "web_print_road: the emulated printers did not appear\n");
        return 1;
    }

    const QByteArray jpeg = sixMegapixelJpeg();
    const QString capture = qEnvironmentVariable("HALVEX_CUPS_CAPTURE_DIR") + QStringLiteral("/halvex_photo");

    // The road: timed from the last byte of the upload to the intake's completion line.
    std::optional<Clock::time_point> completed;
    bool failed = false;
    log::setSink([&](const log::Line &line) {
        if (line.message.endsWith(QStringLiteral(" completed successfully")) && line.message.startsWith(QStringLiteral("[IPP] Job #")))
            completed = Clock::now();
        else if (line.message.startsWith(QStringLiteral("[IPP] Job #")) && line.message.contains(QStringLiteral(" failed: ")))
            failed = true;
    });
    const auto roadOnce = [&](int requestId) -> double {
        completed.reset();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return -1;
        const QByteArray request = printJobRequest(port, QStringLiteral("w288h432-normal"), jpeg, requestId);
        socket.write(request);
        spinUntil([&] { return socket.bytesToWrite() == 0; }, 30000);
        const Clock::time_point uploaded = Clock::now();
        if (!spinUntil([&] { return completed.has_value() || failed; }, 60000) || failed)
            return -1;
        return std::chrono::duration<double, std::milli>(*completed - uploaded).count();
    };

    // The bare work on the same image: decode, the transform the road applied (its output
    // size, read from the first captured job), PNG encode.
    if (roadOnce(1) < 0) {
        std::fprintf(stderr, "web_print_road: the warm-up job did not complete\n");
        return 1;
    }
    QSize printed;
    spinUntil([&] {
        // The backend writes a job's .info file last.
        const QStringList jobs = QDir(capture).entryList({QStringLiteral("job-*.info")}, QDir::Files);
        if (jobs.isEmpty())
            return false;
        QFile f(capture + QLatin1Char('/') + QString(jobs.first()).replace(QStringLiteral(".info"), QStringLiteral(".data")));
        f.open(QIODevice::ReadOnly);
        printed = QImage::fromData(f.readAll(), "PNG").size();
        return printed.isValid();
    }, 30000);
    const auto bareOnce = [&]() -> double {
        const Clock::time_point start = Clock::now();
        QImage image = imaging::toWorkingFormat(imaging::decodeImage(jpeg));
        if (printed.isValid() && printed != image.size())
            image = imaging::resizeBicubic(image, printed.width(), printed.height());
        const QByteArray png = imaging::encodePng(image);
        if (png.isEmpty())
            return -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };

    constexpr int runs = 5;
    std::vector<double> road, bare;
    for (int i = 0; i < runs; ++i) {
        const double b = bareOnce();
        const double r = roadOnce(i + 2);
        if (b < 0 || r < 0) {
            std::fprintf(stderr, "web_print_road: run %d failed\n", i);
            return 1;
        }
        bare.push_back(b);
        road.push_back(r);
    }
    log::setSink({});

    const double roadMs = median(road);
    const double bareMs = median(bare);
    const double ratio = roadMs / bareMs;
    std::printf("web_print_road: 6 MP JPEG (%lld bytes), printed as %dx%d PNG\n", static_cast<long long>(jpeg.size()),
                printed.width(), printed.height());
    std::printf("  upload end -> job submitted to CUPS: median %.1f ms (%d runs)\n", roadMs, runs);
    std::printf("  bare decode + transform + PNG encode: median %.1f ms\n", bareMs);
    std::printf("  ratio %.2f x (target <= 1.30 x): %s\n", ratio, ratio <= 1.3 ? "met" : "NOT met");

    run(web->stop());
    web->dispose();
    web.reset();
    events->dispose();
    print->dispose();
    analytics->dispose();
    run(db->close());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Under a private cupsd of its own unless one is given.
    if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR")) {
        const QByteArray fixture = QByteArray(HALVEX_SOURCE_DIR) + "/tests/support/cupsd-fixture";
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        std::vector<char *> args{const_cast<char *>(fixture.constData()), n > 0 ? self : argv[0]};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(fixture.constData(), args.data());
        std::perror("web_print_road: cannot run cupsd-fixture");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The figures go to standard output, the system's own lines to standard error.
    return benchmark();
}
