// A Print-Job from a libcups client answered: ipptool sending a 12 MP JPEG to an emulated
// printer of the real program, against CUPS's ippeveprinter answering the same request with the
// same file, side by side in one run (target <= 1.5x). The time is ipptool's, exec to exit: its
// connect, the request with the document (libcups asks "Expect: 100-continue" and waits up to a
// second for it before the document), and the answer. Between rounds the station is left to
// finish the job (it goes on to CUPS after the answer) until its processor time stands still.
//
// The program runs itself inside tests/support/avahi-ns (ippeveprinter will not start without
// a DNS-SD daemon) and there next to a private cupsd (tests/support/cupsd-fixture).
//
//   bench_ipp_print_job_answer [rounds]      (default 7; the median is reported)

#include "bench_support.h"
#include "halvex_program.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace halvex::test;

namespace {

// A 12 MP photo with detail (noise, gradients, rings), so that it is as large as a camera's.
QByteArray photoJpeg(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(random.bounded(12));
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
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// Asks until the printer is idle again (printer-state 3): ippeveprinter takes one job at a time.
const char *kIdleTest = R"({
	NAME "idle"
	OPERATION Get-Printer-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR keyword requested-attributes printer-state
	STATUS successful-ok
	REPEAT-LIMIT 600
	DELAY "0.05"
	EXPECT printer-state WITH-VALUE 3 REPEAT-NO-MATCH
}
)";

const char *kPrintJobTest = R"({
	NAME "Print-Job"
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR naturalLanguage attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name bench
	ATTR name job-name "photo.jpg"
	ATTR mimeMediaType document-format image/jpeg
	FILE $filename
	STATUS successful-ok
}
)";

// ipptool's Print-Job of the file to the printer at uri: ms from exec to exit, or -1 when the
// job was not accepted.
double printJobMs(const QString &uri, const QString &testFile, const QString &photo)
{
    QProcess ipptool;
    ipptool.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    ipptool.start(QStringLiteral("ipptool"), {"-t", "-T", "30", "-f", photo, uri, testFile});
    if (!ipptool.waitForFinished(60'000)) {
        ipptool.kill();
        ipptool.waitForFinished();
        return -1;
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    // The station's status-message is textWithLanguage, which ipptool's checks do not expect;
    // an accepted job is what counts.
    const QByteArray report = ipptool.readAll();
    if (ipptool.exitStatus() != QProcess::NormalExit
        || (ipptool.exitCode() != 0 && !report.contains("status-code = successful-ok (successful-ok)"))) {
        std::printf("  ipptool failed: %s\n", report.trimmed().constData());
        return -1;
    }
    return ms;
}

// The process's user + system time, in clock ticks.
long long cpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// Waits until the process has used no processor time for half a second (at most 30 s).
void waitUntilIdle(qint64 pid)
{
    QElapsedTimer clock;
    clock.start();
    long long last = cpuTicks(pid);
    int still = 0;
    while (clock.elapsed() < 30'000 && still < 5) {
        QThread::msleep(100);
        const long long now = cpuTicks(pid);
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

bool listening(quint16 port)
{
    return !printerAttributes(port, QStringLiteral("/ipp/print")).isEmpty();
}

using halvex::bench::median;

} // namespace

int main(int argc, char **argv)
{
    if (const std::optional<int> status = halvex::bench::runInsideAvahiAndCupsd(argc, argv))
        return *status;
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    QTemporaryDir root;
    const QString photo = root.path() + QStringLiteral("/photo.jpg");
    const QByteArray jpeg = photoJpeg(4000, 3000);
    {
        QFile f(photo);
        f.open(QIODevice::WriteOnly);
        f.write(jpeg);
    }
    const QString testFile = root.path() + QStringLiteral("/print-job.test");
    {
        QFile f(testFile);
        f.open(QIODevice::WriteOnly);
        f.write(kPrintJobTest);
    }

    const QString idleFile = root.path() + QStringLiteral("/idle.test");
    {
        QFile f(idleFile);
        f.open(QIODevice::WriteOnly);
        f.write(kIdleTest);
    }

    // The station, its photo printer chosen.
    const QString home = root.path() + QStringLiteral("/halvex");
    const quint16 port = freePort();
    writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(port)},
                                                {"settings", "selectedPrinter", "\"halvex_photo\""}});
    QTemporaryDir runtime(QStringLiteral("/dev/shm/halvex-bench-run-XXXXXX"));
    QProcessEnvironment environment = programEnvironment(home);
    if (runtime.isValid())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    HalvexProgram station;
    station.start(home, environment);
    const QString ourPath = QStringLiteral("/ipp/print/w288h432-normal");
    const bool stationUp = halvex::bench::spinUntil(
        [&] { return !station.isRunning() || !printerAttributes(port, ourPath, 2000).isEmpty(); }, 120'000)
        && station.isRunning();

    // ippeveprinter, spooling what it gets.
    const QString spool = root.path() + QStringLiteral("/spool");
    QDir().mkpath(spool);
    const quint16 evePort = freePort();
    QProcess eve;
    eve.setStandardOutputFile(QProcess::nullDevice());
    eve.setStandardErrorFile(QProcess::nullDevice());
    eve.start(QStandardPaths::findExecutable(QStringLiteral("ippeveprinter"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}),
              {"-p", QString::number(evePort), "-d", spool, "-f", "image/jpeg,image/urf", "-k", "Bench Print Job"});
    const bool eveUp = halvex::bench::spinUntil(
        [&] { return eve.state() == QProcess::NotRunning || listening(evePort); }, 20'000)
        && eve.state() != QProcess::NotRunning;

    std::printf("ipptool Print-Job of a %d x %d JPEG (%.1f MB), exec to exit, %d rounds taking turns\n", 4000, 3000,
                double(jpeg.size()) / 1e6, rounds);
    if (!stationUp)
        std::printf("  the station did not answer (log: %s)\n", qPrintable(home + QStringLiteral("/halvex.log")));
    if (!eveUp)
        std::printf("  ippeveprinter did not start\n");
    std::fflush(stdout);
    std::vector<double> ours, theirs;
    const QString ourUri = QStringLiteral("ipp://127.0.0.1:%1%2").arg(port).arg(ourPath);
    const QString theirUri = QStringLiteral("ipp://127.0.0.1:%1/ipp/print").arg(evePort);
    for (int round = 0; round < rounds && (stationUp || eveUp); ++round) {
        const double a = stationUp ? printJobMs(ourUri, testFile, photo) : -1;
        if (stationUp)
            waitUntilIdle(station.processId());
        const double b = eveUp ? printJobMs(theirUri, testFile, photo) : -1;
        if (eveUp)
            QProcess::execute(QStringLiteral("ipptool"), {"-q", "-T", "30", theirUri, idleFile});
        ours.push_back(a);
        theirs.push_back(b);
        std::printf("  round %d: station %.0f ms, ippeveprinter %.0f ms\n", round + 1, a, b);
        std::fflush(stdout);
    }
    const double ourMedian = median(ours);
    const double theirMedian = median(theirs);
    std::printf("median: station %.0f ms, ippeveprinter %.0f ms", ourMedian, theirMedian);
    if (ourMedian > 0 && theirMedian > 0)
        std::printf(": %.2fx (target <= 1.5x)%s", ourMedian / theirMedian, ourMedian / theirMedian > 1.5 ? "  NOT MET" : "");
    std::printf("\n");
    eve.terminate();
    if (!eve.waitForFinished(3000))
        eve.kill();
    station.stop();
    return 0;
}
