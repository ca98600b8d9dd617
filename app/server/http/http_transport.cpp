#include "server/http/http_transport.h"

#include <QTcpSocket>

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace halvex::http {

namespace {

// How long a closing connection keeps swallowing the peer's bytes so that our answer is not
// lost to a reset.
constexpr int kLingerMs = 2000;
// Bytes Qt keeps unread per socket; beyond it TCP holds the client back.
constexpr qint64 kSocketReadBuffer = 256 * 1024;

} // namespace

QHostAddress normalizedClientAddress(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4);
    return address;
}

TcpTransport::TcpTransport(QTcpSocket *socket, QObject *parent) : HttpTransport(parent), m_socket(socket)
{
    socket->setParent(this);
    socket->setReadBufferSize(kSocketReadBuffer);
    m_linger.setSingleShot(true);
    m_linger.setInterval(kLingerMs);
    connect(&m_linger, &QTimer::timeout, this, &TcpTransport::abort);
    connect(socket, &QTcpSocket::readyRead, this, &TcpTransport::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &TcpTransport::onBytesWritten);
    connect(socket, &QTcpSocket::disconnected, this, &TcpTransport::onDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
            onDisconnected();
    });
}

TcpTransport::~TcpTransport()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

qint64 TcpTransport::bytesAvailable() const
{
    return m_socket && !m_closing ? m_socket->bytesAvailable() : 0;
}

bool TcpTransport::hasUnreadBytes() const
{
    if (bytesAvailable() > 0)
        return true;
    int waiting = 0;
    return m_socket && !m_closing && m_socket->socketDescriptor() >= 0
           && ::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0;
}

QByteArray TcpTransport::read(qint64 max)
{
    if (!m_socket || m_closing)
        return {};
    return m_socket->read(max);
}

void TcpTransport::write(const QByteArray &data)
{
    if (!m_socket || m_halfClosed || m_done)
        return;
    // With nothing queued before it the answer goes straight to the kernel: Qt's buffered write
    // would switch the socket's write notifier on and off again, waking the event loop's poll
    // twice per answer. What the kernel doesn't take now, and any failure, go the usual way.
    qsizetype sent = 0;
    const qintptr fd = m_socket->socketDescriptor();
    if (fd >= 0 && m_socket->bytesToWrite() == 0 && m_socket->state() == QAbstractSocket::ConnectedState) {
        while (sent < data.size()) {
            const ssize_t n = ::send(int(fd), data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        if (sent == data.size())
            return;
    }
    if (sent == 0)
        m_socket->write(data);
    else
        m_socket->write(data.constData() + sent, data.size() - sent);
    // Send now rather than on the next write notification: the answer leaves without another
    // trip through the event loop. What the kernel doesn't take stays queued as before. A failed
    // send ends the connection from in here (disconnected is emitted).
    if (m_socket)
        m_socket->flush();
}

qint64 TcpTransport::bytesToWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

void TcpTransport::close()
{
    if (m_closing || m_done)
        return;
    m_closing = true;
    if (!m_socket) {
        onDisconnected();
        return;
    }
    // Until the answer is out, the connection's idle time-out guards a client that doesn't read.
    if (m_socket->bytesToWrite() == 0)
        halfClose();
}

void TcpTransport::abort()
{
    if (m_socket)
        m_socket->abort();
    onDisconnected();
}

QTcpSocket *TcpTransport::detach()
{
    if (!m_socket || m_done)
        return nullptr;
    QTcpSocket *socket = m_socket;
    socket->disconnect(this);
    socket->setParent(nullptr);
    socket->setReadBufferSize(0);
    m_socket = nullptr;
    m_done = true;
    return socket;
}

QHostAddress TcpTransport::peerAddress() const
{
    return m_socket ? m_socket->peerAddress() : QHostAddress();
}

quint16 TcpTransport::peerPort() const
{
    return m_socket ? m_socket->peerPort() : 0;
}

quint16 TcpTransport::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

void TcpTransport::onBytesWritten()
{
    if (m_closing && !m_halfClosed && m_socket && m_socket->bytesToWrite() == 0)
        halfClose();
    emit bytesWritten();
}

void TcpTransport::onReadyRead()
{
    if (m_closing) {
        // Swallow what the peer still sends until it sees our end.
        if (m_socket)
            m_socket->readAll();
        return;
    }
    emit readyRead();
}

void TcpTransport::halfClose()
{
    m_halfClosed = true;
    m_linger.start();
    if (m_socket->socketDescriptor() >= 0)
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    m_socket->readAll();
}

void TcpTransport::onDisconnected()
{
    if (m_done)
        return;
    m_done = true;
    m_linger.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    emit disconnected();
}

void MemoryTransport::push(const QByteArray &data)
{
    if (m_closed)
        return;
    m_in += data;
    emit readyRead();
}

void MemoryTransport::hangUp()
{
    finish();
}

QByteArray MemoryTransport::read(qint64 max)
{
    QByteArray chunk = m_in.left(max);
    m_in.remove(0, chunk.size());
    return chunk;
}

void MemoryTransport::write(const QByteArray &data)
{
    if (!m_closed)
        m_written += data;
}

void MemoryTransport::close()
{
    finish();
}

void MemoryTransport::abort()
{
    finish();
}

void MemoryTransport::finish()
{
    if (m_closed)
        return;
    m_closed = true;
    m_in.clear();
    emit disconnected();
}

} // namespace halvex::http
