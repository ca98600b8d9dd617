#include "server/http/http_server.h"

#include "server/http/http_connection.h"
#include "server/http/http_transport.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace halvex::http {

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
    auto *listener = new QTcpServer(this);
    bool ok = listener->listen(address, port);
    if (!ok && address == QHostAddress(QHostAddress::Any)) {
        const auto error = listener->serverError();
        // Only a missing IPv6 stack falls back; a taken or forbidden port stays an error.
        if (error != QAbstractSocket::AddressInUseError && error != QAbstractSocket::SocketAccessError) {
            delete listener;
            listener = new QTcpServer(this);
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
    connect(listener, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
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
    for (const auto &connection : connections) {
        if (!connection)
            continue;
        connection->disconnect(this);
        connection->abort();
        connection->deleteLater();
    }
    const auto sockets = std::exchange(m_takenOver, {});
    for (const auto &socket : sockets) {
        if (!socket)
            continue;
        socket->abort();
        socket->deleteLater();
    }
}

int HttpServer::connectionCount() const
{
    int count = 0;
    for (const auto &connection : m_connections)
        if (connection && !connection->isFinished())
            ++count;
    for (const auto &socket : m_takenOver)
        if (socket)
            ++count;
    return count;
}

void HttpServer::onNewConnection()
{
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        if (!socket)
            break;
        if (connectionCount() >= m_limits.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        adopt(socket);
    }
}

void HttpServer::adopt(QTcpSocket *socket)
{
    auto *connection = new HttpConnection(new TcpTransport(socket), m_handler, m_limits, this);
    m_connections.append(connection);
    connect(connection, &HttpConnection::finished, this, [this, connection] {
        m_connections.removeAll(connection);
        connection->deleteLater();
    });
    connect(connection, &HttpConnection::takenOver, this, [this](QTcpSocket *taken) {
        taken->setParent(this);
        m_takenOver.append(taken);
        // The taker only writes; what the client still sends is dropped so that Qt keeps reading
        // and notices when the client goes.
        connect(taken, &QTcpSocket::readyRead, taken, [taken] { taken->readAll(); });
        auto forget = [this, taken] {
            m_takenOver.removeAll(taken);
            taken->deleteLater();
        };
        connect(taken, &QTcpSocket::disconnected, this, forget);
        if (taken->state() != QAbstractSocket::ConnectedState)
            QMetaObject::invokeMethod(this, forget, Qt::QueuedConnection);
    });
}

} // namespace halvex::http
