// Network print jobs survive a crash: three ipptool clients send a burst of Print-Jobs to the
// real `halvex` program, which is killed with SIGKILL in the middle of it and started again.
// Every photo whose Print-Job was answered successful-ok reaches the station's private cupsd
// exactly once, and the "airprint" folder keeps no received document behind.

#include "printing/print_fixture.h"
#include "support/halvex_program.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <gtest/gtest.h>

#include <iostream>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using Json = db::Json;

namespace {

const QString queue = QStringLiteral("halvex_photo");
const QString printerPath = QStringLiteral("/ipp/print/w288h432-normal");
constexpr int kClients = 3;
constexpr int kJobsPerClient = 150;

// The photo of one job: a solid colour that names its client and number.
QRgb colourOf(int client, int n)
{
    return qRgb(60 + client * 60, n, 90);
}

// Whether a Get-Printer-Attributes request to the emulated printer succeeds.
bool emulatedPrinterAnswers(int port)
{
    return printerAttributes(quint16(port), printerPath, 3000).contains("w288h432-normal");
}

// The program's environment: nothing leaves the machine, nothing is announced.
QProcessEnvironment stationEnvironment(const QString &home)
{
    QProcessEnvironment env = programEnvironment(home);
    keepOffTheBus(env, true);
    return env;
}

} // namespace

TEST(IppCrash, EveryAcknowledgedPhotoPrintsExactlyOnceAfterASigkill)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    waitForIdleQueue(queue);
    clearCaptured(queue);

    const int webPort = freePort();

    const QString home = freshDir(QStringLiteral("crash-home"));
    const QString data = programDataFolder(home);
    QDir().mkpath(data);
    {
        auto db = await(db::Database::open(data + QStringLiteral("/.halvex.db")));
        await(db->put(QStringLiteral("settings"), QStringLiteral("selectedPrinter"), Json(queue.toStdString())));
        await(db->put(QStringLiteral("settings"), QStringLiteral("server_port"), Json(webPort)));
        await(db->close());
    }

    // The documents and the clients: each client sends its photos one after the other and
    // notes every one answered successful-ok (ipptool prints the answer's status; its exit code
// also counts the stock checks of status-message that these printers differ from).
    const QString docs = home + QStringLiteral("/docs");
    QDir().mkpath(docs);
    for (int c = 0; c < kClients; ++c)
        for (int n = 0; n < kJobsPerClient; ++n) {
            QImage image(300, 450, QImage::Format_RGB32);
            image.fill(colourOf(c, n));
            ASSERT_TRUE(image.save(docs + QStringLiteral("/c%1-%2.png").arg(c).arg(n), "PNG"));
        }
    {
        QFile test(docs + QStringLiteral("/print.test"));
        ASSERT_TRUE(test.open(QIODevice::WriteOnly));
        test.write("{\n NAME \"Print-Job\"\n OPERATION Print-Job\n VERSION 1.1\n GROUP operation-attributes-tag\n"
                   " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                   " ATTR uri printer-uri $uri\n ATTR name requesting-user-name burst\n"
                   " ATTR mimeMediaType document-format image/png\n FILE $filename\n STATUS successful-ok\n}\n");
    }
    const QString uri = QStringLiteral("ipp://127.0.0.1:%1%2").arg(webPort).arg(printerPath);
    const QString stopMark = docs + QStringLiteral("/stop");

    HalvexProgram halvex;
    int runs = 0;
    const auto start = [&] { halvex.start(home, stationEnvironment(home), QStringLiteral("halvex-%1.log").arg(++runs)); };
    const auto log = [&] { return halvex.log().right(6000).toStdString(); };
    start();
    ASSERT_TRUE(waitUntil([&] { return emulatedPrinterAnswers(webPort); }, 40s)) << log();

    std::vector<std::unique_ptr<QProcess>> clients;
    for (int c = 0; c < kClients; ++c) {
        auto client = std::make_unique<QProcess>();
        const QString script = QStringLiteral(
                                   "n=0; while [ $n -lt %1 ] && [ ! -e '%2' ]; do "
                                   "out=$(ipptool -T 5 -f '%3/c%4-'$n.png '%5' '%3/print.test' 2>&1); "
                                   "echo \"$out\" >> '%3/ipptool-%4.log'; "
                                   "case \"$out\" in successful-ok*) echo $n >> '%3/acked-%4';; esac; n=$((n+1)); done")
                                   .arg(kJobsPerClient)
                                   .arg(stopMark, docs)
                                   .arg(c)
                                   .arg(uri);
        client->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        ASSERT_TRUE(client->waitForStarted());
        clients.push_back(std::move(client));
    }
    // The kill comes two seconds into the burst, and not before it is under way (more jobs
    // acknowledged than there are clients), however long a loaded machine takes to get there.
    QTest::qWait(2000);
    const auto acknowledgedSoFar = [&] {
        int lines = 0;
        for (int c = 0; c < kClients; ++c) {
            QFile acked(docs + QStringLiteral("/acked-%1").arg(c));
            if (acked.open(QIODevice::ReadOnly))
                lines += int(acked.readAll().count('\n'));
        }
        return lines;
    };
    waitUntil([&] { return acknowledgedSoFar() > kClients; }, 60s);
    halvex.kill();
    QFile(stopMark).open(QIODevice::WriteOnly);
    for (auto &client : clients)
        ASSERT_TRUE(client->waitForFinished(30000));

    QList<QRgb> acknowledged;
    for (int c = 0; c < kClients; ++c) {
        QFile acked(docs + QStringLiteral("/acked-%1").arg(c));
        if (!acked.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : acked.readAll().split('\n'))
            if (!line.isEmpty())
                acknowledged.append(colourOf(c, line.toInt()));
    }
    const auto clientLog = [&] {
        QFile f(docs + QStringLiteral("/ipptool-0.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().left(3000).toStdString() : std::string();
    };
    ASSERT_GT(acknowledged.size(), kClients) << "the burst did not get going: " << clientLog();
    ASSERT_LT(acknowledged.size(), kClients * kJobsPerClient) << "the kill came after the burst";

    // (How much the restart has to make good, for the record.)
    std::cout << "acknowledged " << acknowledged.size() << ", captured before the restart "
              << capturedJobs(queue).size() << std::endl;

    start();
    // Every acknowledged photo arrives; then nothing more for a while.
    const auto colours = [&] {
        QList<QRgb> found;
        for (const CapturedJob &job : capturedJobs(queue)) {
            const QImage image = pngImage(job.data());
            found.append(image.isNull() ? 0 : image.pixel(image.width() / 2, image.height() / 2) | 0xFF000000);
        }
        return found;
    };
    const auto allArrived = [&] {
        const QList<QRgb> found = colours();
        return std::all_of(acknowledged.begin(), acknowledged.end(), [&](QRgb c) { return found.contains(c); });
    };
    EXPECT_TRUE(waitUntil(allArrived, 120s)) << log();
    QTest::qWait(3000);
    const QList<QRgb> found = colours();
    for (const QRgb c : std::as_const(acknowledged))
        EXPECT_EQ(found.count(c), 1) << "photo " << qRed(c) << "/" << qGreen(c) << " printed " << found.count(c)
                                     << " times";
    EXPECT_EQ(QSet<QRgb>(found.begin(), found.end()).size(), found.size()) << "a photo printed twice";
    EXPECT_FALSE(found.contains(QRgb(0))) << "a captured job is no picture";

    // Nothing received is left waiting.
    ASSERT_TRUE(waitUntil([&] {
        return QDir(data + QStringLiteral("/airprint")).entryList({QStringLiteral("*.received*")}, QDir::Files).isEmpty();
    }, 30s)) << log();
    halvex.stop();
}
