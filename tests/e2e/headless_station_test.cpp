// The real `halvex` program with no display (Qt's offscreen platform): a headless station. It
// serves its emulated printers and its web page as ever, but builds no desktop interface and
// never loads the video player's library (with its codecs, a few hundred shared libraries).

#include "support/halvex_program.h"
#include "support/test_env.h"

#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

// The status line and body of a GET on a connection of its own.
std::pair<int, QByteArray> get(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {0, {}};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                 + "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        reply += socket.readAll();
    reply += socket.readAll();
    const int status = reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
    return {status, reply.mid(reply.indexOf("\r\n\r\n") + 4)};
}

QByteArray mappedFiles(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

} // namespace

TEST(HeadlessStation, ServesPrintersAndTheWebPageWithoutTheInterfaceOrTheVideoPlayer)
{
    if (!qEnvironmentVariableIsSet("HALVEX_CUPSD_PID"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    const quint16 port = freePort();
    const QString home = freshDir(QStringLiteral("headless-station"));
    ASSERT_TRUE(writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(port)},
                                                            {"settings", "selectedPrinter", "\"halvex_photo\""}}));
    QProcessEnvironment env = programEnvironment(home);
    keepOffTheBus(env, true);
    HalvexProgram program;
    ASSERT_TRUE(program.start(home, env)) << program.errorString().toStdString();
    const auto log = [&] { return program.log().right(8000).toStdString(); };

    ASSERT_TRUE(waitUntil([&] { return printerAttributes(port, QStringLiteral("/ipp/print/w288h432-normal")).contains("w288h432-normal"); },
                          120s))
        << log();
    const auto [status, page] = get(port, "/");
    EXPECT_EQ(status, 200) << log();
    EXPECT_TRUE(page.contains("<html")) << page.left(200).toStdString();
    ASSERT_TRUE(waitUntil([&] { return program.log().contains("running headless, without the interface"); }, 60s))
        << log();
    EXPECT_FALSE(program.log().contains("[ui] Interface created")) << log();
    const QByteArray maps = mappedFiles(program.processId());
    ASSERT_FALSE(maps.isEmpty());
    EXPECT_FALSE(maps.contains("libmpv")) << "the video player was loaded";
    EXPECT_FALSE(maps.contains("libavcodec")) << "the video player's codecs were loaded";
    EXPECT_TRUE(program.isRunning()) << log();
    program.stop();
}
