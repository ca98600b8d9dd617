// The network print road against its own core: from the end of an IPP Print-Job upload of a
// 6-megapixel JPEG to the job handed to CUPS (the intake's "completed successfully", which
// follows the submission), measured against the bare decode + transform + PNG encode of the
// same image in the same run. Target: road <= 1.3 x bare.
//
// Runs its own private cupsd (tests/support/cupsd-fixture) unless started under one; the
// emulated printers' DNS-SD tool is a stand-in, so nothing is announced.

#include "bench_support.h"
#include "bench_station.h"

#include "printing/image/print_image_codec.h"
#include "platform/log.h"

#include <QGuiApplication>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <optional>

using namespace halvex;
using namespace halvex::bench;
using Clock = std::chrono::steady_clock;

namespace {

using halvex::bench::median;

int benchmark()
{
    BenchStation station;
    if (!station.start())
        return 1;
    const quint16 port = station.port;
    const QByteArray jpeg = photoJpeg(2000, 3000);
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

    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    underCupsdFixture(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The figures go to standard output, the system's own lines to standard error.
    return benchmark();
}
