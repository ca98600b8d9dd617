// The real `halvex` program next to a private cupsd that stops answering: cupsd frozen with
// SIGSTOP keeps accepting connections (the kernel does that for it) and never answers. The
// program's printer polls run every 5 s meanwhile (printer tracking, and pool states with
// pool mode on); its emulated printers must keep answering at once, the web API must keep
// the last known printer list, and once cupsd runs again the printer states follow CUPS.
// Network jobs accepted while cupsd is frozen, or while it is stopped in the middle of a
// burst and started again, wait for it and then print, each exactly once.

#include "cups/cups_call.h"
#include "server/web_test_support.h"
#include "support/cups_capture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

const QString pin = QStringLiteral("1357");
const QString queue = QStringLiteral("halvex_photo");
const QString printerPath = QStringLiteral("/ipp/print/w288h432-normal");

struct Answer {
    bool ok = false;
    qint64 milliseconds = 0;
};

// One Get-Printer-Attributes on a connection of its own, timed from connecting to the last
// byte of the reply. Blocking calls only: the program answers, not this process's loop.
Answer printerAttributes(quint16 port)
{
    const QByteArray request = getPrinterAttributesRequest(port, printerPath);

    Answer answer;
    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return answer;
    socket.write(request);
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    reply += socket.readAll();
    answer.milliseconds = clock.elapsed();
    answer.ok = reply.startsWith("HTTP/1.1 200") && reply.contains("w288h432-normal");
    return answer;
}

// The status of the queue in the web API's printer list; "" when it is not listed.
QString listedStatus(quint16 port)
{
    const HttpResult r = fetch("GET", QStringLiteral("http://127.0.0.1:%1/api/printers").arg(port), {{"X-Pin", pin.toUtf8()}});
    const QJsonArray printers = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("printers")).toArray();
    for (const QJsonValue &p : printers) {
        if (p.toObject().value(QStringLiteral("name")).toString() == queue)
            return p.toObject().value(QStringLiteral("status")).toString();
    }
    return {};
}

// The photo of one job: a solid colour that names it.
QRgb colourOf(int n)
{
    return qRgb(40 + n, 200 - n, 90);
}

class FrozenCupsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_cupsd = pid_t(qEnvironmentVariableIntValue("HALVEX_CUPSD_PID"));
        if (m_cupsd <= 0)
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
        // One photo printer only, so the program picks it by itself.
        // (Gone already when an earlier test of this cupsd removed it.)
        runCupsCommand(QStringLiteral("lpadmin"), {QStringLiteral("-x"), QStringLiteral("halvex_hires")});
        ASSERT_NE(runCupsCommand(QStringLiteral("lpstat"), {QStringLiteral("-p"), QStringLiteral("halvex_hires")}), 0);
        installStubAdvertiser(QStringLiteral("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n"));

        m_port = freePort();
        m_home = freshDir(QStringLiteral("frozen-station"));
        // The database as the settings screen leaves it: port, PIN, and pool mode on, so the
        // pool states are polled too.
        ASSERT_TRUE(writeDatabaseFile(programDataFolder(m_home),
                                      {{"settings", "server_port", QByteArray::number(m_port)},
                                       {"settings", "server_pin", '"' + pin.toUtf8() + '"'},
                                       {"pool-settings", "pool_mode_enabled", "true"}}));

        // Nothing leaves the machine: the cloud and the remote configuration are a closed port,
        // Avahi's client finds no bus, the printers' tool is a stand-in, no interface is swept.
        QProcessEnvironment env = programEnvironment(m_home);
        keepOffTheBus(env);
        // A station that also draws its interface: the frozen CUPS must not stall that either.
        withInterface(env);
        ASSERT_TRUE(m_program.start(m_home, env)) << m_program.errorString().toStdString();
        ASSERT_TRUE(waitUntil([this] { return printerAttributes(m_port).ok; }, 60s)) << log();
        ASSERT_TRUE(waitUntil([this] { return listedStatus(m_port) == QStringLiteral("connected"); }, 30s)) << log();
        // The server answers while the interface still comes up; what is measured here starts
        // once it is up and has drawn its first frames.
        ASSERT_TRUE(waitUntil([this] { return m_program.log().contains("[ui] Interface created"); }, 60s)) << log();
        QTest::qWait(1000);
    }

    void TearDown() override
    {
        if (m_cupsd > 0)
            ::kill(m_cupsd, SIGCONT);
        m_program.stop();
        if (m_restartedCupsd) {
            m_restartedCupsd->terminate();
            m_restartedCupsd->waitForFinished(10000);
        }
    }

    // Sends the photo of number n as one Print-Job with ipptool; true when it was answered
    // successful-ok.
    bool sendJob(int n)
    {
        const QString docs = m_home + QStringLiteral("/docs");
        if (!QFile::exists(docs + QStringLiteral("/print.test"))) {
            QDir().mkpath(docs);
            QFile test(docs + QStringLiteral("/print.test"));
            if (!test.open(QIODevice::WriteOnly))
                return false;
            test.write("{\n NAME \"Print-Job\"\n OPERATION Print-Job\n VERSION 1.1\n GROUP operation-attributes-tag\n"
                       " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                       " ATTR uri printer-uri $uri\n ATTR name requesting-user-name waiting\n"
                       " ATTR mimeMediaType document-format image/png\n FILE $filename\n STATUS successful-ok\n}\n");
        }
        const QString photo = docs + QStringLiteral("/p%1.png").arg(n);
        QImage image(300, 450, QImage::Format_RGB32);
        image.fill(colourOf(n));
        if (!image.save(photo, "PNG"))
            return false;
        QProcess ipptool;
        ipptool.setProcessChannelMode(QProcess::MergedChannels);
        ipptool.start(QStandardPaths::findExecutable(QStringLiteral("ipptool")),
                      {QStringLiteral("-T"), QStringLiteral("20"), QStringLiteral("-f"), photo,
                       QStringLiteral("ipp://127.0.0.1:%1%2").arg(m_port).arg(printerPath), docs + QStringLiteral("/print.test")});
        ipptool.waitForFinished(60000);
        m_lastClientOutput = ipptool.readAll();
        return m_lastClientOutput.startsWith("successful-ok");
    }

    // What the emulated printer's Get-Jobs says of its jobs' "job-state-message" (ipptool's text).
    QString jobMessages()
    {
        const QString docs = m_home + QStringLiteral("/docs");
        QFile test(docs + QStringLiteral("/get-jobs.test"));
        if (!test.open(QIODevice::WriteOnly))
            return {};
        test.write("{\n NAME \"Get-Jobs\"\n OPERATION Get-Jobs\n VERSION 1.1\n GROUP operation-attributes-tag\n"
                   " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                   " ATTR uri printer-uri $uri\n ATTR keyword requested-attributes job-id,job-state-message\n"
                   " STATUS successful-ok\n DISPLAY job-state-message\n}\n");
        test.close();
        QProcess ipptool;
        ipptool.start(QStandardPaths::findExecutable(QStringLiteral("ipptool")),
                      {QStringLiteral("-T"), QStringLiteral("10"), QStringLiteral("-t"),
                       QStringLiteral("ipp://127.0.0.1:%1%2").arg(m_port).arg(printerPath), test.fileName()});
        ipptool.waitForFinished(30000);
        return QString::fromUtf8(ipptool.readAllStandardOutput());
    }

    // Every acknowledged photo reaches CUPS exactly once, and nothing else does.
    void expectPrintedOnce(const QList<int> &acknowledged)
    {
        const auto allArrived = [&] {
            const QList<QRgb> found = capturedCentreColours(queue);
            return std::all_of(acknowledged.begin(), acknowledged.end(), [&](int n) { return found.contains(colourOf(n)); });
        };
        EXPECT_TRUE(waitUntil(allArrived, 180s)) << log();
        QTest::qWait(3000);
        const QList<QRgb> found = capturedCentreColours(queue);
        for (const int n : acknowledged)
            EXPECT_EQ(found.count(colourOf(n)), 1) << "photo " << n << " printed " << found.count(colourOf(n)) << " times";
        EXPECT_EQ(found.size(), acknowledged.size()) << log();
    }

    // Starts cupsd again as the fixture did (same configuration, port and queues).
    bool restartCupsd()
    {
        const QString dir = qEnvironmentVariable("HALVEX_CUPS_DIR");
        m_restartedCupsd = std::make_unique<QProcess>();
        m_restartedCupsd->setProcessChannelMode(QProcess::ForwardedChannels);
        m_restartedCupsd->start(QStandardPaths::findExecutable(QStringLiteral("cupsd"), {QStringLiteral("/usr/sbin")}),
                                {QStringLiteral("-f"), QStringLiteral("-c"), dir + QStringLiteral("/etc/cupsd.conf"),
                                 QStringLiteral("-s"), dir + QStringLiteral("/etc/cups-files.conf")});
        if (!m_restartedCupsd->waitForStarted(10000))
            return false;
        return waitUntil([] { return runCupsCommand(QStringLiteral("lpstat"), {QStringLiteral("-p"), queue}) == 0; }, 30s);
    }

    [[nodiscard]] std::string log() const { return m_program.log().right(20000).toStdString(); }

    pid_t m_cupsd = 0;
    std::unique_ptr<QProcess> m_restartedCupsd;
    QByteArray m_lastClientOutput;  // what ipptool said last
    quint16 m_port = 0;
    QString m_home;
    HalvexProgram m_program;
};

} // namespace

TEST_F(FrozenCupsTest, EmulatedPrintersAnswerWhileCupsIsFrozenAndStatesRecoverAfter)
{
    ASSERT_EQ(::kill(m_cupsd, SIGSTOP), 0);

    // Long enough for several polls of both kinds to start and run into their time limits.
    QElapsedTimer frozen;
    frozen.start();
    qint64 slowest = 0;
    int answered = 0;
    int asked = 0;
    while (frozen.elapsed() < 14000) {
        const Answer a = printerAttributes(m_port);
        ++asked;
        answered += a.ok ? 1 : 0;
        slowest = std::max(slowest, a.milliseconds);
        if (asked % 20 == 0)
            EXPECT_EQ(listedStatus(m_port), QStringLiteral("connected")) << "the last known printer list stands";
        QTest::qWait(50);
    }
    EXPECT_EQ(answered, asked);
    // An answer that waited for the frozen CUPS would come after a CUPS call's time limit at
    // the soonest; one that did not comes far below it, even on a slow or busy machine. How
    // fast it comes is bench/ipp_get_printer_attributes's measure.
    EXPECT_LT(slowest, cups::queryTimeLimit.count() / 5) << "Get-Printer-Attributes waited for the frozen CUPS\n"
                                                          << log();

    ASSERT_EQ(::kill(m_cupsd, SIGCONT), 0);
    // The states follow CUPS again: a paused queue shows as an error, and back.
    ASSERT_EQ(runCupsCommand(QStringLiteral("cupsdisable"), {queue}), 0);
    EXPECT_TRUE(waitUntil([this] { return listedStatus(m_port) == QStringLiteral("error"); }, 30s)) << log();
    ASSERT_EQ(runCupsCommand(QStringLiteral("cupsenable"), {queue}), 0);
    EXPECT_TRUE(waitUntil([this] { return listedStatus(m_port) == QStringLiteral("connected"); }, 30s)) << log();
    EXPECT_TRUE(printerAttributes(m_port).ok);
}

TEST_F(FrozenCupsTest, AcceptedJobsWaitForAFrozenOrRestartedCupsAndPrintOnceEach)
{
    QDir captured(captureDir(queue));
    for (const QString &f : captured.entryList(QDir::Files))
        captured.remove(f);
    QList<int> acknowledged;

    // Frozen for longer than a CUPS call may take: the jobs wait, saying why, and print in
    // their order once CUPS answers again.
    ASSERT_EQ(::kill(m_cupsd, SIGSTOP), 0);
    for (int n = 0; n < 6; ++n) {
        ASSERT_TRUE(sendJob(n)) << "job " << n << " refused while CUPS was frozen: " << m_lastClientOutput.toStdString();
        acknowledged.append(n);
    }
    EXPECT_TRUE(waitUntil([this] { return m_program.log().contains("[print] Waiting for CUPS: CUPS is not reachable"); }, 60s))
        << log();
    EXPECT_FALSE(m_program.log().contains("unable to read DPI from printer")) << log();
    // The client that asks hears why its job waits.
    EXPECT_TRUE(waitUntil([this] { return jobMessages().contains(QLatin1String("CUPS is not reachable")); }, 30s))
        << jobMessages().toStdString();
    EXPECT_TRUE(capturedJobs(queue).empty());
    ASSERT_EQ(::kill(m_cupsd, SIGCONT), 0);
    expectPrintedOnce(acknowledged);
    QList<QRgb> inOrder;
    for (const int n : acknowledged)
        inOrder.append(colourOf(n));
    EXPECT_EQ(capturedCentreColours(queue), inOrder) << "the jobs reached CUPS out of their order";

    // Stopped in the middle of a burst, down for a few seconds, started again: jobs handed
    // over when it stopped, and those that came while it was down, all print once.
    const int first = acknowledged.size();
    for (int n = first; n < first + 4; ++n)
        if (sendJob(n))
            acknowledged.append(n);
    ASSERT_EQ(::kill(m_cupsd, SIGTERM), 0);
    ASSERT_TRUE(waitUntil([this] { return ::kill(m_cupsd, 0) != 0; }, 30s)) << "cupsd did not stop";
    m_cupsd = 0;
    for (int n = first + 4; n < first + 10; ++n)
        if (sendJob(n))
            acknowledged.append(n);
    QTest::qWait(4000);
    ASSERT_TRUE(restartCupsd());
    for (int n = first + 10; n < first + 14; ++n)
        if (sendJob(n))
            acknowledged.append(n);
    ASSERT_EQ(acknowledged.size(), first + 14) << "a job was refused" << log();
    expectPrintedOnce(acknowledged);
    EXPECT_FALSE(m_program.log().contains("unable to read DPI from printer")) << log();
}
