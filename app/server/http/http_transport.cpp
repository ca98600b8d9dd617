#include "server/http/http_transport.h"

#include <QSocketNotifier>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace halvex::http {

namespace {

// How long a closing connection keeps swallowing the peer's bytes so that our answer is not
// lost to a reset.
constexpr int kLingerMs = 2000;
// Bytes kept unread per connection; beyond it TCP holds the client back.
constexpr qint64 kSocketReadBuffer = 256 * 1024;

quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}

} // namespace

QHostAddress normalizedClientAddress(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4);
    return address;
}

TcpTransport::TcpTransport(qintptr descriptor, QObject *parent) : HttpTransport(parent), m_fd(int(descriptor))
{
    // Non-blocking: a read or write never waits, what the system doesn't take is queued.
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    // Answers leave as they are written (as Qt's sockets do, Nagle's algorithm off).
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        m_peerAddress = QHostAddress(reinterpret_cast<const sockaddr *>(&address));
        m_peerPort = portOf(address);
    }
    length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        m_localPort = portOf(address);

    m_readNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TcpTransport::onReadable);
    m_writeNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TcpTransport::onWritable);
    m_linger.setSingleShot(true);
    m_linger.setInterval(kLingerMs);
    connect(&m_linger, &QTimer::timeout, this, &TcpTransport::abort);
}

TcpTransport::~TcpTransport()
{
    closeDescriptor();
}

void TcpTransport::dropNotifiers()
{
    // Often called from a notifier's own signal: switched off now, deleted later.
    for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
        if (!notifier)
            continue;
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
}

void TcpTransport::closeDescriptor()
{
    dropNotifiers();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

qint64 TcpTransport::bytesAvailable() const
{
    return m_closing ? 0 : m_in.size();
}

bool TcpTransport::hasUnreadBytes() const
{
    if (bytesAvailable() > 0)
        return true;
    int waiting = 0;
    return !m_closing && m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

QByteArray TcpTransport::read(qint64 max)
{
    if (m_closing || max <= 0)
        return {};
    QByteArray chunk;
    if (max >= m_in.size()) {
        chunk = std::exchange(m_in, {});
    } else {
        chunk = m_in.left(max);
        m_in.remove(0, max);
    }
    // Room again for what the client sends.
    if (m_readNotifier && !m_readNotifier->isEnabled() && m_in.size() < kSocketReadBuffer)
        m_readNotifier->setEnabled(true);
    return chunk;
}

qint64 HttpTransport::readInto(char *into, qint64 max)
{
    const QByteArray chunk = read(max);
    std::memcpy(into, chunk.constData(), size_t(chunk.size()));
    return chunk.size();
}

qint64 TcpTransport::readInto(char *into, qint64 max)
{
    if (m_closing || max <= 0)
        return 0;
    qint64 got = 0;
    if (!m_in.isEmpty()) {
        got = std::min<qint64>(max, m_in.size());
        std::memcpy(into, m_in.constData(), size_t(got));
        if (got == m_in.size())
            m_in.clear();
        else
            m_in.remove(0, got);
        if (m_readNotifier && !m_readNotifier->isEnabled() && m_in.size() < kSocketReadBuffer)
            m_readNotifier->setEnabled(true);
    }
    if (got == max || m_fd < 0 || m_peerEnded)
        return got;
    m_pulled = true;
    for (;;) {
        // One call: when it answers less than asked the system has nothing more just now.
        const ssize_t n = ::recv(m_fd, into + got, size_t(max - got), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            got += n;
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            // The end (or a broken connection): onReadable finds it and ends the connection,
            // outside the reader's call.
            m_peerEnded = true;
        return got;
    }
}

void TcpTransport::onReadable()
{
    if (m_fd < 0)
        return;
    if (m_pulling && m_in.isEmpty() && !m_closing && !m_peerEnded) {
        // The reader takes what came straight into its own memory; what it leaves (it had no
        // room, or didn't read) is read here as always.
        m_pulled = false;
        emit readyRead();
        if (m_fd < 0 || (m_pulled && !m_peerEnded))
            return;
    }
    char chunk[32 * 1024];
    for (;;) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // The client closed its side, or the connection broke: this one is over.
            onDisconnected();
            return;
        }
        if (m_closing)
            // Swallow what the peer still sends until it sees our end.
            return;
        m_in.append(chunk, n);
        if (m_in.size() >= kSocketReadBuffer) {
            // Beyond this TCP holds the client back until the connection reads on.
            m_readNotifier->setEnabled(false);
            break;
        }
        if (size_t(n) < sizeof chunk)
            break;
    }
    emit readyRead();
}

bool TcpTransport::sendQueued()
{
    qsizetype sent = 0;
    while (sent < m_out.size()) {
        const ssize_t n = ::send(m_fd, m_out.constData() + sent, size_t(m_out.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return false;
    }
    if (sent == m_out.size())
        m_out.clear();
    else
        m_out.remove(0, sent);
    m_writeNotifier->setEnabled(!m_out.isEmpty());
    return true;
}

void TcpTransport::write(const QByteArray &data)
{
    if (m_fd < 0 || m_halfClosed || m_done || data.isEmpty())
        return;
    // With nothing queued before it the answer goes straight to the system; what it doesn't
    // take now waits for the socket to become writable. A failed send ends the connection from
    // in here (disconnected is emitted).
    const bool wasEmpty = m_out.isEmpty();
    if (wasEmpty)
        m_out = data;
    else
        m_out.append(data);
    if (!wasEmpty)
        return;
    if (!sendQueued())
        onDisconnected();
}

void TcpTransport::onWritable()
{
    if (m_fd < 0)
        return;
    const qint64 before = m_out.size();
    if (!sendQueued()) {
        onDisconnected();
        return;
    }
    if (m_closing && !m_halfClosed && m_out.isEmpty())
        halfClose();
    if (m_out.size() != before)
        emit bytesWritten();
}

qint64 TcpTransport::bytesToWrite() const
{
    return m_out.size();
}

void TcpTransport::close()
{
    if (m_closing || m_done)
        return;
    m_closing = true;
    m_in.clear();
    if (m_fd < 0) {
        onDisconnected();
        return;
    }
    // Until the answer is out, the connection's idle time-out guards a client that doesn't read.
    if (m_out.isEmpty())
        halfClose();
}

void TcpTransport::abort()
{
    onDisconnected();
}

QTcpSocket *TcpTransport::detach()
{
    if (m_fd < 0 || m_done)
        return nullptr;
    const int fd = m_fd;
    // Ours are off before Qt's socket object takes the descriptor over.
    dropNotifiers();
    m_fd = -1;
    m_done = true;
    m_linger.stop();
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        ::close(fd);
        return nullptr;
    }
    // Whatever was still queued goes first.
    if (!m_out.isEmpty())
        socket->write(std::exchange(m_out, {}));
    m_in.clear();
    return socket;
}

QHostAddress TcpTransport::peerAddress() const
{
    return m_fd >= 0 ? m_peerAddress : QHostAddress();
}

quint16 TcpTransport::peerPort() const
{
    return m_fd >= 0 ? m_peerPort : 0;
}

quint16 TcpTransport::localPort() const
{
    return m_fd >= 0 ? m_localPort : 0;
}

void TcpTransport::halfClose()
{
    m_halfClosed = true;
    m_linger.start();
    ::shutdown(m_fd, SHUT_WR);
    m_in.clear();
    // Reading goes on (and swallows) until the peer closes or the linger ends.
    if (m_readNotifier)
        m_readNotifier->setEnabled(true);
}

void TcpTransport::onDisconnected()
{
    if (m_done)
        return;
    m_done = true;
    m_linger.stop();
    m_out.clear();
    m_in.clear();
    closeDescriptor();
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
