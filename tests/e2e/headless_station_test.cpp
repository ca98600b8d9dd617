// The real `halvex` program with no display (Qt's offscreen platform): a headless station. It
// serves its emulated printers and its web page as ever, but builds no desktop interface and
// never loads the video player's library (with its codecs, a few hundred shared libraries).

#include "support/halvex_program.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>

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

namespace {

// The database file of a station that has kept a season: its port and printer, an event and
// `photos` photo records taken in the last days (so the auto-delete keeps them).
bool writeSeasonStore(const QString &folder, quint16 port, int photos)
{
    QDir().mkpath(folder);
    QFile db(folder + QStringLiteral("/.halvex.db"));
    if (!db.open(QIODevice::WriteOnly))
        return false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QByteArray out = "{\"version\":1,\"norvane\":1}\n";
    out += "{\"key\":\"server_port\",\"store\":\"settings\",\"value\":" + QByteArray::number(port) + "}\n";
    out += "{\"key\":\"selectedPrinter\",\"store\":\"settings\",\"value\":\"halvex_photo\"}\n";
    out += "{\"key\":\"season\",\"store\":\"events\",\"value\":{\"eventcode\":\"season\",\"name\":\"Season\",\"photos\":"
           + QByteArray::number(photos) + ",\"lastPhoto\":" + QByteArray::number(now) + "}}\n";
    for (int i = 0; i < photos; ++i) {
        const QByteArray id = QByteArray::number(i);
        out += "{\"key\":\"f" + id + "\",\"store\":\"photos\",\"value\":{\"id\":\"p" + id + "\",\"file_id\":\"f" + id
               + "\",\"address\":\"http://10.0.0.2:6000/photo/" + id
               + "\",\"strip\":false,\"copies\":1,\"width\":1800,\"height\":1200,\"eventcode\":\"season\",\"timestamp\":"
               + QByteArray::number((now - 3600'000) * 1000 + i) + ",\"image_type\":\"photo\",\"source\":\"cloud\",\"path\":\""
               + folder.toUtf8() + "/season/" + id + ".jpg\"}}\n";
        if (out.size() > (4 << 20)) {
            db.write(out);
            out.clear();
        }
    }
    return db.write(out) == out.size();
}

} // namespace

TEST(HeadlessStation, EndsPromptlyOnSigtermWithASeasonsStore)
{
    if (!qEnvironmentVariableIsSet("HALVEX_CUPSD_PID"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    // SIGTERM while the store is still being read, and once the station answers (its photo
    // page being read meanwhile): it ends either way, well within a generous bound.
    for (const bool answering : {false, true}) {
        SCOPED_TRACE(answering ? "once it answers" : "while it reads its store");
        const quint16 port = freePort();
        const QString home = freshDir(QStringLiteral("season-store"));
        ASSERT_TRUE(writeSeasonStore(programDataFolder(home), port, 100'000));
        QProcessEnvironment env = programEnvironment(home);
        keepOffTheBus(env, true);
        HalvexProgram program;
        ASSERT_TRUE(program.start(home, env)) << program.errorString().toStdString();
        const auto log = [&] { return program.log().right(8000).toStdString(); };
        if (answering)
            ASSERT_TRUE(waitUntil([&] { return get(port, "/api/events").first == 200; }, 120s)) << log();
        else
            waitUntil([] { return false; }, 300ms);
        ASSERT_TRUE(program.isRunning()) << log();
        ::kill(pid_t(program.processId()), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return !program.isRunning(); }, 20s)) << log();
        program.stop();
    }
}
