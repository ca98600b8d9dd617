#include "platform/connectivity_monitor.h"
#include "platform/log.h"
#include "test_env.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace halvex;

namespace {

// Answers every request with a fixed status, or never answers when status is 0.
class TinyHttpServer : public QObject
{
public:
    explicit TinyHttpServer(int status)
        : m_status(status)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (auto *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    ++requests;
                    if (m_status == 0)
                        return;
                    socket->write(QStringLiteral("HTTP/1.1 %1 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                                      .arg(m_status).toLatin1());
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort()); }
    int requests = 0;

private:
    int m_status;
    QTcpServer m_server;
};

class FakeSource : public ConnectionTypeSource
{
public:
    QList<ConnectionType> types{ConnectionType::wifi};
    QList<ConnectionType> current() const override { return types; }
    void report(QList<ConnectionType> t)
    {
        types = t;
        Q_EMIT changed(t);
    }
};

ConnectivityStatus statusFor(QList<ConnectionType> types, std::optional<QString> url)
{
    QNetworkAccessManager network;
    return test::await(ConnectivityMonitor::getConnectivityStatus(
        types, [url] { return url; }, network, std::chrono::milliseconds(500)));
}

} // namespace

TEST(Connectivity, StatusFromConnectionsAndTheServersAnswer)
{
    TinyHttpServer ok(200), missing(404), broken(500), silent(0);
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort());
    closed.close();

    struct Case {
        const char *name;
        QList<ConnectionType> types;
        std::optional<QString> url;
        ConnectivityStatus expected;
    };
    const std::vector<Case> cases = {
        {"wifi and 200", {ConnectionType::wifi}, ok.url(), ConnectivityStatus::online},
        {"ethernet and 200", {ConnectionType::other, ConnectionType::ethernet}, ok.url(), ConnectivityStatus::online},
        {"no connection", {}, ok.url(), ConnectivityStatus::noNetwork},
        {"only other kinds", {ConnectionType::other}, ok.url(), ConnectivityStatus::noNetwork},
        {"404", {ConnectionType::mobile}, missing.url(), ConnectivityStatus::noServer},
        {"500", {ConnectionType::wifi}, broken.url(), ConnectivityStatus::noServer},
        {"no base address yet", {ConnectionType::wifi}, std::nullopt, ConnectivityStatus::noServer},
        {"refused", {ConnectionType::wifi}, refused, ConnectivityStatus::noInternet},
        {"never answers", {ConnectionType::wifi}, silent.url(), ConnectivityStatus::noInternet},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedLogCapture logs;
        EXPECT_EQ(statusFor(c.types, c.url), c.expected);
        if (c.expected == ConnectivityStatus::noInternet)
            EXPECT_FALSE(logs.lines().isEmpty()) << "the failure is logged";
    }
    EXPECT_EQ(ok.requests, 2);  // no request without a network
}

TEST(Connectivity, MonitorChecksAtOnceAndOnDistinctChanges)
{
    TinyHttpServer ok(200);
    auto source = std::make_unique<FakeSource>();
    FakeSource *fake = source.get();
    ConnectivityMonitor monitor(std::move(source), [&] { return std::optional<QString>(ok.url()); });
    EXPECT_EQ(monitor.status(), ConnectivityStatus::unknown);
    ASSERT_TRUE(test::waitUntil([&] { return monitor.status() == ConnectivityStatus::online; }));
    EXPECT_EQ(ok.requests, 1);

    fake->report({ConnectionType::ethernet});
    fake->report({ConnectionType::ethernet});  // the same list again: no second check
    ASSERT_TRUE(test::waitUntil([&] { return ok.requests == 2; }));
    fake->report({});
    ASSERT_TRUE(test::waitUntil([&] { return monitor.status() == ConnectivityStatus::noNetwork; }));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(ok.requests, 2);
}
