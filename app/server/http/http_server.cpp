#include "server/http/http_server.h"

#include "server/http/http_connection.h"
#include "server/http/http_transport.h"

#include "platform/log.h"

#include <QDateTime>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace halvex::http {

namespace {

// Decides on each connection as the system hands it over: a refused one costs a close and
// nothing more, so that a client reconnecting as fast as it can does not keep the server from
// taking everyone else's connections. An admitted one goes to the server as its descriptor.
class Listener : public QTcpServer
{
public:
    using Admit = std::function<bool(const QHostAddress &client)>;
    using Adopt = std::function<void(qintptr descriptor, const QHostAddress &client)>;
    Listener(Admit admit, Adopt adopt, QObject *parent)
        : QTcpServer(parent), m_admit(std::move(admit)), m_adopt(std::move(adopt))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Qt accepts for as long as connections wait: clients that come back as fast as they
        // are refused would keep it accepting and every connection already taken unread. After
        // a few in one go the listener lets the event loop have its turn (a pending-connection
        // cap of 0 ends Qt's accepting; it is lifted on the next turn).
        if (++m_acceptedThisTurn == kAcceptsPerTurn) {
            setMaxPendingConnections(0);
            QTimer::singleShot(0, this, [this] {
                m_acceptedThisTurn = 0;
                setMaxPendingConnections(kMaxPending);
                resumeAccepting();
            });
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        QHostAddress client;
        if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &length) == 0)
            client = normalizedClientAddress(QHostAddress(reinterpret_cast<const sockaddr *>(&peer)));
        if (!m_admit(client)) {
            // A reset rather than a close: nothing of the refused connection lingers here.
            const linger reset{1, 0};
            ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(int(descriptor));
            return;
        }
        m_adopt(descriptor, client);
    }

private:
    static constexpr int kAcceptsPerTurn = 32;
    static constexpr int kMaxPending = 30;  // Qt's default
    Admit m_admit;
    Adopt m_adopt;
    int m_acceptedThisTurn = 0;
};

} // namespace

HttpServer::HttpServer(Handler handler, QObject *parent)
    : QObject(parent), m_handler(std::make_shared<Handler>(std::move(handler)))
{
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::setHandler(Handler handler)
{
    // Running requests keep the chain they started with.
    m_handler = std::make_shared<Handler>(std::move(handler));
}

void HttpServer::setLimits(const HttpLimits &limits)
{
    m_limits = limits;
}

bool HttpServer::listen(quint16 port, const QHostAddress &address)
{
    stop();
    m_error = QAbstractSocket::UnknownSocketError;
    m_errorString.clear();
    const auto admit = [this](const QHostAddress &client) { return makeRoomFor(client); };
    const auto adopt = [this](qintptr descriptor, const QHostAddress &client) { this->adopt(descriptor, client); };
    auto *listener = new Listener(admit, adopt, this);
    listener->setListenBacklogSize(m_limits.listenBacklog);
    bool ok = listener->listen(address, port);
    if (!ok && address == QHostAddress(QHostAddress::Any)) {
        const auto error = listener->serverError();
        // Only a missing IPv6 stack falls back; a taken or forbidden port stays an error.
        if (error != QAbstractSocket::AddressInUseError && error != QAbstractSocket::SocketAccessError) {
            delete listener;
            listener = new Listener(admit, adopt, this);
            listener->setListenBacklogSize(m_limits.listenBacklog);
            ok = listener->listen(QHostAddress::AnyIPv4, port);
        }
    }
    if (!ok) {
        m_error = listener->serverError();
        m_errorString = listener->errorString();
        delete listener;
        return false;
    }
    m_listener = listener;
    return true;
}

bool HttpServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 HttpServer::port() const
{
    return isListening() ? m_listener->serverPort() : 0;
}

QHostAddress HttpServer::address() const
{
    return isListening() ? m_listener->serverAddress() : QHostAddress();
}

void HttpServer::stop()
{
    if (m_listener) {
        m_listener->close();
        delete m_listener;
        m_listener = nullptr;
    }
    const auto connections = std::exchange(m_connections, {});
    for (const auto &entry : connections) {
        HttpConnection *connection = entry.connection;
        if (!connection)
            continue;
        connection->disconnect(this);
        connection->abort();
        connection->deleteLater();
    }
    const auto sockets = std::exchange(m_takenOver, {});
    for (const auto &entry : sockets) {
        QTcpSocket *socket = entry.socket;
        if (!socket)
            continue;
        socket->abort();
        socket->deleteLater();
    }
}

int HttpServer::connectionCount() const
{
    int count = 0;
    for (const auto &entry : m_connections)
        if (entry.connection && !entry.connection->isFinished())
            ++count;
    for (const auto &entry : m_takenOver)
        if (entry.socket)
            ++count;
    return count;
}

int HttpServer::connectionCount(const QHostAddress &client) const
{
    int count = 0;
    for (const auto &entry : m_connections)
        if (entry.connection && !entry.connection->isFinished() && entry.client == client)
            ++count;
    for (const auto &entry : m_takenOver)
        if (entry.socket && entry.client == client)
            ++count;
    return count;
}

bool HttpServer::makeRoomFor(const QHostAddress &client)
{
    // One client over its share is refused, even when some of its connections wait idle:
    // closing them would only have it come back at once, round and round.
    if (m_limits.maxConnectionsPerClient > 0 && connectionCount(client) >= m_limits.maxConnectionsPerClient) {
        logRefusal(QStringLiteral("[HTTP] Too many connections from %1 (%2), refusing")
                       .arg(client.toString())
                       .arg(m_limits.maxConnectionsPerClient));
        return false;
    }
    if (connectionCount() >= m_limits.maxConnections && !makeRoomAtTheCap(client)) {
        logRefusal(QStringLiteral("[HTTP] Too many connections (%1), refusing").arg(m_limits.maxConnections));
        return false;
    }
    return true;
}

bool HttpServer::makeRoomAtTheCap(const QHostAddress &newcomer)
{
    // A newcomer pushes out only a connection of a client bigger than its own would be (or,
    // when idle, one of its own): a guest with one connection may push out a flood's oldest,
    // while flooders of equal size cannot push each other out round and round.
    QHash<QHostAddress, int> perClient;
    for (const auto &entry : m_connections)
        if (entry.connection && !entry.connection->isFinished())
            ++perClient[entry.client];
    for (const auto &entry : m_takenOver)
        if (entry.socket)
            ++perClient[entry.client];
    const int newcomerCount = perClient.value(newcomer) + 1;
    const auto mayPushOut = [&](const Connection &entry, bool idle) {
        return (idle && entry.client == newcomer) || perClient.value(entry.client) > newcomerCount;
    };

    // First the connection that has waited longest for its next request: nothing is lost, a
    // keep-alive client opens a new connection for it.
    HttpConnection *idlest = nullptr;
    for (const auto &entry : m_connections) {
        HttpConnection *connection = entry.connection;
        if (!connection || !connection->isIdle() || !mayPushOut(entry, true))
            continue;
        if (!idlest || connection->idleSince() < idlest->idleSince())
            idlest = connection;
    }
    if (idlest) {
        idlest->abort();
        return true;
    }
    // Else the one that has spent longest sending its request's header or body.
    HttpConnection *slowest = nullptr;
    std::chrono::steady_clock::time_point slowestSince;
    for (const auto &entry : m_connections) {
        HttpConnection *connection = entry.connection;
        if (!connection || connection->isFinished() || !mayPushOut(entry, false))
            continue;
        const auto since = connection->sendingSince();
        if (since && (!slowest || *since < slowestSince)) {
            slowest = connection;
            slowestSince = *since;
        }
    }
    if (!slowest)
        return false;
    logRefusal(QStringLiteral("[HTTP] Too many connections (%1), closing the slowest sender").arg(m_limits.maxConnections));
    slowest->abort();
    return true;
}

void HttpServer::logRefusal(const QString &text)
{
    ++m_refusalsSinceLog;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_lastRefusalLog != 0 && now - m_lastRefusalLog < 10'000)
        return;
    log::debug(m_refusalsSinceLog > 1 ? text + QStringLiteral(" (%1 refused since the last report)").arg(m_refusalsSinceLog)
                                      : text);
    m_lastRefusalLog = now;
    m_refusalsSinceLog = 0;
}

void HttpServer::adopt(qintptr descriptor, const QHostAddress &client)
{
    auto *connection = new HttpConnection(new TcpTransport(descriptor), m_handler, m_limits, this);
    m_connections.append({connection, client});
    connect(connection, &HttpConnection::finished, this, [this, connection] {
        m_connections.removeIf([connection](const Connection &entry) { return entry.connection == connection; });
        connection->deleteLater();
    });
    connect(connection, &HttpConnection::takenOver, this, [this, client](QTcpSocket *taken) {
        taken->setParent(this);
        m_takenOver.append({taken, client});
        // The taker only writes; what the client still sends is dropped so that Qt keeps reading
        // and notices when the client goes.
        connect(taken, &QTcpSocket::readyRead, taken, [taken] { taken->readAll(); });
        auto forget = [this, taken] {
            m_takenOver.removeIf([taken](const TakenOver &entry) { return entry.socket == taken; });
            taken->deleteLater();
        };
        connect(taken, &QTcpSocket::disconnected, this, forget);
        if (taken->state() != QAbstractSocket::ConnectedState)
            QMetaObject::invokeMethod(this, forget, Qt::QueuedConnection);
    });
}

} // namespace halvex::http
