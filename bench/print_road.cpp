// The road of one photo: a 6-megapixel JPEG through PrintController.print to a job that a
// private cupsd accepted, beside the bare work of the same image in the same run: an
// independent program on the libraries alone (bare_photo_work.h: libjpeg-turbo decode, the
// road's transforms on 24-bit rows, libdeflate PNG at the road's level and filter in bands on the
// pool's threads). The bare side does what the road does to that photo (the same turn,
// doubling and bleed at the same geometry) and its pixels are checked against the job CUPS
// received. Prints the ratio per road (target: at most 1.3) and the longest stall of the
// event loop while the road runs.
//
// Runs itself next to a private cupsd (tests/support/cupsd-fixture) unless CUPS_SERVER is set.

#include "bare_photo_work.h"
#include "bench_printing.h"
#include "bench_support.h"
#include "printing/image/print_image_codec.h"
#include "printing/image/print_image_steps.h"
#include "platform/durable_file.h"
#include "platform/log.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

using namespace halvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int runs = 3;
const QString queue = QStringLiteral("bench_600");

int run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return p.exitCode();
}

// A photo-like picture: smooth gradients with fine noise, so that it compresses the way
// photos do.
QByteArray makeJpeg(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(42);
    for (int y = 0; y < h; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(rng.bounded(24));
            row[x] = qRgb((x * 255 / w + n) & 255, (y * 255 / h + n) & 255, ((x + y) * 127 / (w + h) + 64 + n) & 255);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

struct Timed {
    double seconds = 0;
    double stallMs = 0;
};

// Runs the task on the event loop while a 1 ms timer watches for stalls.
Timed timed(const std::function<QCoro::Task<void>()> &work)
{
    QTimer ticker;
    ticker.setInterval(1);
    QElapsedTimer sinceTick;
    double longest = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    ticker.start();
    sinceTick.start();
    const auto start = Clock::now();
    QCoro::waitFor(work());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    longest = std::max(longest, sinceTick.nsecsElapsed() / 1e6);
    return {seconds, longest};
}

using halvex::bench::median;

// The jobs the capture backend finished in the folder (it writes a job's .info last).
int capturedJobs(const QString &folder)
{
    return int(QDir(folder).entryList({QStringLiteral("job-*.info")}, QDir::Files).size());
}

// The document of the newest job the capture backend kept in the folder.
QByteArray newestJobData(const QString &folder)
{
    int newest = -1;
    QString path;
    for (const QFileInfo &info : QDir(folder).entryInfoList({QStringLiteral("job-*.data")}, QDir::Files)) {
        const int id = info.completeBaseName().mid(4).toInt();
        if (id > newest) {
            newest = id;
            path = info.filePath();
        }
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    bench::underCupsdFixture(argc, argv, "CUPS_SERVER");
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    log::setSink([](const log::Line &) {});

    QTemporaryDir tmp;
    const QString dir = tmp.path();

    // A 600 dpi queue: a 6 MP photo then fills a 4x6 page at about its own size.
    QFile ppdIn(QString::fromLocal8Bit(qgetenv("HALVEX_CUPS_PPD_DIR")) + QStringLiteral("/halvex-photo.ppd"));
    ppdIn.open(QIODevice::ReadOnly);
    QByteArray ppd = ppdIn.readAll();
    ppd.replace("*DefaultResolution: 300dpi", "*DefaultResolution: 600dpi");
    ppd.replace("*Resolution 300dpi/300 DPI: \"<</HWResolution[300 300]>>setpagedevice\"",
                "*Resolution 600dpi/600 DPI: \"<</HWResolution[600 600]>>setpagedevice\"");
    QFile ppdOut(dir + QStringLiteral("/bench.ppd"));
    ppdOut.open(QIODevice::WriteOnly);
    ppdOut.write(ppd);
    ppdOut.close();
    const QString capture = QString::fromLocal8Bit(qgetenv("HALVEX_CUPS_CAPTURE_DIR")) + QLatin1Char('/') + queue;
    if (run(QStringLiteral("lpadmin"), {QStringLiteral("-p"), queue, QStringLiteral("-E"), QStringLiteral("-v"),
                                        QStringLiteral("capture:") + capture, QStringLiteral("-P"), ppdOut.fileName()}) != 0) {
        std::fprintf(stderr, "lpadmin failed\n");
        return 1;
    }

    bench::BenchPrinting printing;
    printing.open(dir, queue);
    const std::shared_ptr<db::Database> &db = printing.db;
    // Strips go onto 4x6 sheets two at a time, not onto the 2x6 size.
    QCoro::waitFor(db->put(QStringLiteral("printer-disabled-sizes"), queue, db::Json::array({"Strip2x6/strip"})));
    const db::Json marginsAndBleed = {{"page-top", "1.00"}, {"page-bottom", "1.00"}, {"page-left", "1.00"},
                                      {"page-right", "1.00"}, {"bleed-horizontal", "2.00"}, {"bleed-vertical", "2.00"},
                                      {"offset-x", "0.50"}, {"offset-y", "-0.50"}};

    PrintController *controller = &printing.startController();
    const Printer printer = *controller->selectedPrinter.get();

    // What the road does to each photo (the size it matches, its bleed), done again on the
    // bare side: a 6 MP portrait photo fills the 4x6 page at 600 dpi as it is; a strip photo is
    // doubled side by side onto a 4x6 sheet.
    struct Road {
        const char *name;
        int w, h;
        bool strip;
        bool bleed;
        double pageW, pageH;  // mm
    };
    const Road roads[] = {
        {"normal", 2000, 3000, false, false, 101.6, 152.4},
        {"normal, margins + bleed", 2000, 3000, false, true, 101.6, 152.4},
        {"strip, margins + bleed", 1414, 4243, true, true, 101.6, 152.4},
    };
    const QString captured = capture;

    std::printf("Each road: a 6 MP JPEG through PrintController.print until CUPS has the job (median of %d).\n", runs);
    std::printf("bare: the same photo's work on the libraries alone, in memory: decode, the road's transforms\n"
                "(strip: doubling side by side; bleed: the enlarged window), PNG encode in bands at once\n\n");
    std::printf("%-26s %8s %8s %7s %10s %12s\n", "road", "road s", "bare s", "ratio", "stall ms", "same pixels");
    bool withinTarget = true;
    for (const Road &road : roads) {
        const QString path = dir + QStringLiteral("/photo-%1x%2.jpg").arg(road.w).arg(road.h);
        const QByteArray jpeg = makeJpeg(road.w, road.h);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(jpeg);
        f.close();
        for (const char *key0 : {"w288h432/normal", "5x7/strip", "w288h432/strip"}) {
            const QString key = queue + QLatin1Char('/') + QLatin1String(key0);
            if (road.bleed)
                QCoro::waitFor(db->put(QStringLiteral("printer-options"), key, marginsAndBleed));
            else
                QCoro::waitFor(db->remove(QStringLiteral("printer-options"), key));
        }

        // The photo's work without the pipeline, written on the libraries alone (see
        // bare_photo_work.h): in memory, no files, no CUPS.
        auto bare = [&] {
            namespace b = bench::bare;
            b::Rgb image = b::decodeJpeg(jpeg);
            if (road.strip)
                image = b::doubleThenCenterCrop(image, false, road.pageW / road.pageH);
            if (road.bleed)
                image = b::bleedUp(image, road.pageW, road.pageH, 2.0, 2.0, 0.5, -0.5);
            return b::encodePng(image);
        };

        std::vector<double> roadTimes, bareTimes;
        double stall = 0;
        const int jobsBefore = capturedJobs(captured);
        for (int i = 0; i < runs; ++i) {
            Photo photo;
            photo.id = photo.fileId = QStringLiteral("bench-%1-%2").arg(road.name).arg(i);
            photo.address = path;
            photo.isStrip = road.strip;
            photo.width = road.w;
            photo.height = road.h;
            photo.path = path;
            photo.source = PhotoSource::cloud;
            PrintOptions manual;
            manual.manual = true;
            const Timed t = timed([&] { return controller->print({photo}, 1, manual); });
            roadTimes.push_back(t.seconds);
            stall = std::max(stall, t.stallMs);

            const auto start = Clock::now();
            const std::vector<std::uint8_t> png = bare();
            bareTimes.push_back(png.empty() ? 0.0 : std::chrono::duration<double>(Clock::now() - start).count());
        }
        // The job CUPS received last is this road's photo: the bare side must have made its pixels.
        bench::spinUntil([&] { return capturedJobs(captured) >= jobsBefore + runs; }, 30000);
        const QImage printed = QImage::fromData(newestJobData(captured));
        const std::vector<std::uint8_t> png = bare();
        const QImage made = QImage::fromData(png.data(), int(png.size()));
        const bool samePixels = !printed.isNull() && printed.convertToFormat(QImage::Format_RGB888) ==
                                                             made.convertToFormat(QImage::Format_RGB888);
        const double r = median(roadTimes);
        const double b = median(bareTimes);
        withinTarget &= r / b <= 1.3;
        std::printf("%-26s %8.3f %8.3f %6.2fx %10.1f %12s\n", road.name, r, b, r / b, stall,
                    samePixels ? "yes" : qPrintable(QStringLiteral("NO (%1x%2)").arg(printed.width()).arg(printed.height())));
    }

    // The CUPS submission itself is one synchronous call of the CUPS layer.
    {
        QImage sheet(2828, 3959, QImage::Format_RGB32);
        QRandomGenerator rng(7);
        for (int y = 0; y < sheet.height(); ++y) {
            auto *row = reinterpret_cast<QRgb *>(sheet.scanLine(y));
            for (int x = 0; x < sheet.width(); ++x)
                row[x] = qRgb(int(rng.bounded(256)), x & 255, y & 255);
        }
        const QString file = dir + QStringLiteral("/sheet.png");
        writeFileInPlace(file, imaging::encodePng(sheet));
        PrintSizePtr size = controller->printSizes.value()->at(PrintMode::normal).first();
        const Timed t = timed([&]() -> QCoro::Task<void> {
            co_await Printers::instance().print(1, file, PrintMode::normal, std::nullopt, *size, printer);
        });
        std::printf("\nCUPS submission of a %.1f MB PNG: %.3f s, stall %.1f ms\n", QFileInfo(file).size() / 1e6, t.seconds,
                    t.stallMs);
    }
    std::printf("target (ratio <= 1.30): %s\n", withinTarget ? "met" : "NOT met");

    printing.close();
    run(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue});
    return 0;
}
