#pragma once

#include "server/http/http_handler.h"
#include "server/http/http_limits.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace halvex::http {

class HttpConnection;

// An HTTP/1.1 server on the application's event loop: keep-alive, pipelining (answered in
// order), chunked and Content-Length bodies, "100 Continue", HEAD, limits from HttpLimits.
// Every request goes to one handler (usually a Pipeline around a Router).
class HttpServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpServer(Handler handler = {}, QObject *parent = nullptr);
    ~HttpServer() override;

    // The handler of requests that arrive from now on.
    void setHandler(Handler handler);
    void setLimits(const HttpLimits &limits);
    [[nodiscard]] const HttpLimits &limits() const { return m_limits; }

    // Starts listening (after stop(), when already running). The default address is the dual-stack wildcard (IPv6 and IPv4 clients);
    // where IPv6 is unavailable it falls back to the IPv4 wildcard. Port 0 picks a free port.
    // Answers false with serverError()/errorString() set (AddressInUseError, SocketAccessError, ...).
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::Any);
    [[nodiscard]] bool isListening() const;
    // The bound port (0 when not listening).
    [[nodiscard]] quint16 port() const;
    [[nodiscard]] QHostAddress address() const;
    [[nodiscard]] QAbstractSocket::SocketError serverError() const { return m_error; }
    [[nodiscard]] QString errorString() const { return m_errorString; }

    // Closes the listener and every connection, taken-over ones included. listen() may follow.
    void stop();

    // Open connections (taken-over ones included).
    [[nodiscard]] int connectionCount() const;
    // Open connections from one client address (taken-over ones included).
    [[nodiscard]] int connectionCount(const QHostAddress &client) const;

private:
    // Makes room for a newcomer from `client`; false when the newcomer is to be refused.
    bool makeRoomFor(const QHostAddress &client);
    // At the cap: closes the connection that has waited longest for its next request, else the
    // one that has spent longest sending its request's header or body, of a client the
    // newcomer may push out; false when there is none.
    bool makeRoomAtTheCap(const QHostAddress &newcomer);
    void adopt(qintptr descriptor, const QHostAddress &client);
    void logRefusal(const QString &text);

    std::shared_ptr<Handler> m_handler;
    HttpLimits m_limits;
    QTcpServer *m_listener = nullptr;
    struct Connection
    {
        QPointer<HttpConnection> connection;
        QHostAddress client;
    };
    struct TakenOver
    {
        QPointer<QTcpSocket> socket;
        QHostAddress client;
    };
    QList<Connection> m_connections;
    QList<TakenOver> m_takenOver;
    // Refusals are logged at most once in a while: a flood must not flood the log too.
    qint64 m_lastRefusalLog = 0;
    int m_refusalsSinceLog = 0;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    QString m_errorString;
};

} // namespace halvex::http
