// The real `halvex` program next to a private cupsd that stops answering: cupsd frozen with
// SIGSTOP keeps accepting connections (the kernel does that for it) and never answers. The
// program's printer polls run every 5 s meanwhile (printer tracking, and pool states with
// pool mode on); its emulated printers must keep answering at once, the web API must keep
// the last known printer list, and once cupsd runs again the printer states follow CUPS.

#include "cups/cups_call.h"
#include "server/web_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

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

int runCups(const QString &name, const QStringList &arguments)
{
    const QString program = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    return runTool(program, arguments).exitCode;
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
        ASSERT_EQ(runCups(QStringLiteral("lpadmin"), {QStringLiteral("-x"), QStringLiteral("halvex_hires")}), 0);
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
    }

    [[nodiscard]] std::string log() const { return m_program.log().right(20000).toStdString(); }

    pid_t m_cupsd = 0;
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
    ASSERT_EQ(runCups(QStringLiteral("cupsdisable"), {queue}), 0);
    EXPECT_TRUE(waitUntil([this] { return listedStatus(m_port) == QStringLiteral("error"); }, 30s)) << log();
    ASSERT_EQ(runCups(QStringLiteral("cupsenable"), {queue}), 0);
    EXPECT_TRUE(waitUntil([this] { return listedStatus(m_port) == QStringLiteral("connected"); }, 30s)) << log();
    EXPECT_TRUE(printerAttributes(m_port).ok);
}
