// The device routes of the real `halvex` program, with its interface up (offscreen) so that
// every "connected" and "disconnected" toast goes through the root view's toast overlay:
// hand-entered devices added, switched off and on, and removed over and over with raw HTTP
// requests. The program must keep answering through all of it and still run at the end.

#include "support/halvex_program.h"
#include "support/test_env.h"

#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

struct RawAnswer {
    int status = 0;
    QByteArray body;
};

// One request on a connection of its own, the connection closed after it. Blocking calls
// only: the program answers, not this process's loop.
RawAnswer rawRequest(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body = {})
{
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                         + "\r\nConnection: close\r\n";
    if (!body.isEmpty())
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    RawAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return answer;
    socket.write(request);
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        reply += socket.readAll();
    reply += socket.readAll();
    if (reply.startsWith("HTTP/1.1 "))
        answer.status = reply.mid(9, 3).toInt();
    answer.body = reply.mid(reply.indexOf("\r\n\r\n") + 4);
    return answer;
}

} // namespace

TEST(DeviceRoutes, AddingSwitchingAndRemovingDevicesOverAndOverKeepsTheStationUp)
{
    const quint16 port = freePort();
    const QString home = freshDir(QStringLiteral("device-routes"));
    ASSERT_TRUE(writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(port)}}));
    QProcessEnvironment env = programEnvironment(home);
    keepOffTheBus(env, true);
    // The toasts are the interface's: build it even offscreen.
    withInterface(env);
    HalvexProgram program;
    ASSERT_TRUE(program.start(home, env)) << program.errorString().toStdString();
    const auto log = [&] { return program.log().right(8000).toStdString(); };
    ASSERT_TRUE(waitUntil([&] { return rawRequest(port, "GET", "/api/health").status == 200; }, 120s)) << log();
    // The toasts need the interface: it comes up after the server.
    ASSERT_TRUE(waitUntil([&] { return program.log().contains("[ui] Interface created"); }, 120s)) << log();

    // Loopback hosts only: the health checks of the listed devices go nowhere else.
    const QList<QByteArray> hosts{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (int round = 0; round < 6; ++round) {
        for (const QByteArray &host : hosts) {
            const RawAnswer added =
                rawRequest(port, "POST", "/api/devices", R"({"host":")" + host + R"(","port":6000})");
            ASSERT_EQ(added.status, 200) << "round " << round << ": " << added.body.toStdString() << log();
        }
        const QByteArray first = "/api/devices/manual-" + hosts.first() + "-6000";
        ASSERT_EQ(rawRequest(port, "PUT", first + "/enabled", R"({"enabled":false})").status, 200) << log();
        ASSERT_EQ(rawRequest(port, "PUT", first + "/enabled", R"({"enabled":true})").status, 200) << log();
        for (const QByteArray &host : hosts) {
            const RawAnswer removed = rawRequest(port, "DELETE", "/api/devices/manual-" + host + "-6000");
            ASSERT_EQ(removed.status, 200) << "round " << round << ": " << removed.body.toStdString() << log();
        }
        // Let the overlay's timers and animations run between rounds, as a person's clicks would.
        QTest::qWait(round % 2 ? 50 : 700);
    }
    const RawAnswer listed = rawRequest(port, "GET", "/api/devices");
    EXPECT_EQ(listed.status, 200);
    EXPECT_TRUE(listed.body.contains(R"("devices":[])")) << listed.body.toStdString();
    EXPECT_TRUE(program.isRunning()) << log();
    EXPECT_FALSE(program.log().contains("bad_alloc")) << log();
    program.stop();
}
