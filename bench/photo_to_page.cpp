// Photo to page, from outside: one photo sent by ipptool as a Print-Job to the real `halvex`
// program until the station's CUPS queue has handed the page to its backend, against `lp`
// of the same file straight to that queue, in the same run and taking turns. The queue's
// driver is CUPS's own image filter (imagetoraster) in both, so what is left is what the
// station adds: receiving, the intake, the print road (decode, page, PNG) and the hand-off.
// 12 MP and 48 MP portrait JPEGs onto the 4x6 printer at 300 dpi (target: at most 1.0 x lp).
//
// Runs itself next to a private cupsd (tests/support/cupsd-fixture).
//
//   bench_photo_to_page [rounds]

#include "bench_outside.h"
#include "bench_support.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace halvex::bench::outside;

namespace {

const QString queue = QStringLiteral("bench_raster");

using halvex::bench::median;

// Starts the client program and answers the seconds until the queue's backend has one page
// more; negative when it never came.
double untilThePage(const QString &program, const QStringList &args)
{
    const int before = capturedPages(queue);
    QProcess client;
    client.setStandardOutputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    const auto start = Clock::now();
    client.start(program, args);
    const bool arrived = waitForPages(queue, before + 1, 120);
    const double seconds = secondsSince(start);
    client.waitForFinished(60000);
    clearPages(queue);
    return arrived ? seconds : -1;
}

} // namespace

int main(int argc, char **argv)
{
    halvex::bench::underCupsdFixture(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    QTemporaryDir tmp;
    const QString dir = tmp.path();
    Station station;
    if (!startOnNewQueue(station, dir, queue, true))
        return 1;
    const QString ipptool = QStandardPaths::findExecutable(QStringLiteral("ipptool"));
    const QString lp = QStandardPaths::findExecutable(QStringLiteral("lp"));
    const QString test = dir + QStringLiteral("/print-job.test");
    {
        QFile t(test);
        t.open(QIODevice::WriteOnly);
        t.write("{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                " ATTR charset attributes-charset utf-8\n"
                " ATTR naturalLanguage attributes-natural-language en\n"
                " ATTR uri printer-uri $uri\n ATTR name requesting-user-name guest\n"
                " ATTR mimeMediaType document-format image/jpeg\n FILE $filename\n STATUS successful-ok\n}\n");
    }
    const QString uri = QStringLiteral("ipp://127.0.0.1:%1/ipp/print/w288h432-normal").arg(station.port);

    struct Photo {
        const char *name;
        int w, h;
    };
    const Photo photos[] = {{"12 MP", 3000, 4000}, {"48 MP", 6000, 8000}};
    std::printf("Photo to page: ipptool Print-Job to halvex until the queue's backend has the page, against\n"
                "lp of the same file straight to that queue (imagetoraster in both; median of %d, taking turns)\n\n",
                rounds);
    std::printf("%-7s %10s %10s %10s %8s\n", "photo", "MB", "halvex s", "lp s", "ratio");
    bool met = true;
    for (const Photo &photo : photos) {
        const QByteArray jpeg = photoJpeg(photo.w, photo.h);
        const QString file = dir + QStringLiteral("/photo-%1x%2.jpg").arg(photo.w).arg(photo.h);
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(jpeg);
        f.close();
        std::vector<double> road, direct;
        for (int i = 0; i < rounds; ++i) {
            road.push_back(untilThePage(ipptool, {QStringLiteral("-T"), QStringLiteral("60"), QStringLiteral("-f"), file, uri, test}));
            direct.push_back(untilThePage(lp, {QStringLiteral("-d"), queue, file}));
        }
        if (*std::min_element(road.begin(), road.end()) < 0 || *std::min_element(direct.begin(), direct.end()) < 0) {
            std::fprintf(stderr, "a page never came (%s):\n%s\n", photo.name, station.log().right(4000).constData());
            return 1;
        }
        const double r = median(road);
        const double d = median(direct);
        met &= r <= d;
        std::printf("%-7s %10.1f %10.3f %10.3f %7.2fx\n", photo.name, jpeg.size() / 1e6, r, d, r / d);
    }
    std::printf("target (halvex <= 1.0 x lp): %s\n", met ? "met" : "NOT met");
    station.stop();
    runTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue});
    return 0;
}
