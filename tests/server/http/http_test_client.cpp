/*
 * Plays an HTTP client by hand over a TCP socket, so that a test decides the exact bytes sent and
 * sees the exact bytes that come back. Incoming data piles up in one buffer that is not trimmed,
 * so responses() counts from the start of the connection: after responses(1), the next answer
 * needs responses(2). A connect that fails leaves the client marked as closed.
 */
#include "http_test_client.h"

#include "test_env.h"

namespace halvex::http::test {

RawClient::RawClient(quint16 port, const QHostAddress &address, const QHostAddress &from)
    : m_socket(std::make_unique<QTcpSocket>())
{
    if (!from.isNull())
        m_socket->bind(from);
    QObject::connect(m_socket.get(), &QTcpSocket::readyRead, m_socket.get(), [this] { pull(); });
    QObject::connect(m_socket.get(), &QTcpSocket::disconnected, m_socket.get(), [this] {
        pull();
        m_closed = true;
    });
    m_socket->connectToHost(address, port);
    halvex::test::waitUntil(
        [this] {
            const auto state = m_socket->state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        },
        std::chrono::seconds(5));
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        m_closed = true;
}

RawClient::~RawClient()
{
    // Cuts the signals first, so that abort() cannot run the disconnected handler on a client that
    // is being destroyed.
    m_socket->disconnect();
    m_socket->abort();
}

bool RawClient::isConnected() const
{
    return !m_closed && m_socket->state() == QAbstractSocket::ConnectedState;
}

void RawClient::send(const QByteArray &data)
{
    m_socket->write(data);
    m_socket->flush();
}

void RawClient::pull()
{
    m_received += m_socket->readAll();
}

QList<ParsedResponse> RawClient::responses(int count, const QList<bool> &headRequests,
                                            std::chrono::milliseconds timeout)
{
    QList<ParsedResponse> parsed;
    halvex::test::waitUntil(
        [&] {
            pull();
            // Each poll parses the whole buffer again, so the list is emptied first or earlier
            // answers would appear twice.
            parsed.clear();
            parseResponses(m_received, parsed, headRequests);
            return parsed.size() >= count || m_closed;
        },
        timeout);
    return parsed;
}

bool RawClient::waitClosed(std::chrono::milliseconds timeout)
{
    return halvex::test::waitUntil([this] { return m_closed; }, timeout);
}

QByteArray RawClient::received()
{
    pull();
    return m_received;
}

} // namespace halvex::http::test
