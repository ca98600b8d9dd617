#pragma once

// What a connection reads from and writes to: a TCP socket in the server, bytes in memory in
// tests and the fuzzer.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

class QSocketNotifier;
class QTcpSocket;

namespace halvex::http {

// A peer address as the server tells clients apart: an IPv4-mapped IPv6 address as IPv4.
QHostAddress normalizedClientAddress(const QHostAddress &address);

class HttpTransport : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] virtual qint64 bytesAvailable() const = 0;
    // Whether the peer has sent bytes not read yet, the system's buffer included.
    [[nodiscard]] virtual bool hasUnreadBytes() const { return bytesAvailable() > 0; }
    virtual QByteArray read(qint64 max) = 0;
    // Reads up to `max` bytes into `into`: what the transport holds first, then straight from
    // the system. Answers how many (0 when none are there now).
    virtual qint64 readInto(char *into, qint64 max);
    // While on, bytes that arrive are left with the system for readInto (readyRead still says
    // they came), so they are copied once, into the reader's memory.
    virtual void setPulling(bool on) { Q_UNUSED(on); }
    virtual void write(const QByteArray &data) = 0;
    [[nodiscard]] virtual qint64 bytesToWrite() const = 0;
    // Sends what is queued, then ends the connection without cutting off the peer's reading.
    virtual void close() = 0;
    // Ends the connection now.
    virtual void abort() = 0;
    // Hands the socket over; the transport is inert afterwards. nullptr when there is none.
    virtual QTcpSocket *detach() { return nullptr; }

    [[nodiscard]] virtual QHostAddress peerAddress() const { return {}; }
    [[nodiscard]] virtual quint16 peerPort() const { return 0; }
    [[nodiscard]] virtual quint16 localPort() const { return 0; }

signals:
    void readyRead();
    void bytesWritten();
    // The connection is over (either side); emitted once.
    void disconnected();
};

// A connected TCP socket, read and written by the transport itself: one recv per arrival and
// one send per answer, without Qt's socket object in between (QTcpSocket asks the system how
// many bytes wait before every read, a system call per request). A socket object is made only
// for a handler that takes the connection over.
class TcpTransport : public HttpTransport
{
    Q_OBJECT

public:
    // Takes ownership of the connected socket descriptor.
    explicit TcpTransport(qintptr descriptor, QObject *parent = nullptr);
    ~TcpTransport() override;

    qint64 bytesAvailable() const override;
    bool hasUnreadBytes() const override;
    QByteArray read(qint64 max) override;
    qint64 readInto(char *into, qint64 max) override;
    void setPulling(bool on) override { m_pulling = on; }
    void write(const QByteArray &data) override;
    qint64 bytesToWrite() const override;
    void close() override;
    void abort() override;
    QTcpSocket *detach() override;
    QHostAddress peerAddress() const override;
    quint16 peerPort() const override;
    quint16 localPort() const override;

private:
    void onReadable();
    void onWritable();
    // Sends what is queued as far as the system takes it; false when the connection failed.
    bool sendQueued();
    void onDisconnected();
    void halfClose();
    void dropNotifiers();
    void closeDescriptor();

    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_in;   // read from the system, not taken yet
    QByteArray m_out;  // not taken by the system yet
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    quint16 m_localPort = 0;
    QTimer m_linger;
    bool m_closing = false;
    bool m_halfClosed = false;
    bool m_done = false;
    bool m_pulling = false;   // the reader takes arriving bytes itself (readInto)
    bool m_pulled = false;    // it did, since the socket last became readable
    bool m_peerEnded = false; // a readInto met the end of the stream (or an error)
};

// Bytes in memory; output collects in written(). For tests and fuzzing.
class MemoryTransport : public HttpTransport
{
    Q_OBJECT

public:
    using HttpTransport::HttpTransport;

    // Client bytes arrive.
    void push(const QByteArray &data);
    // The client goes away.
    void hangUp();

    [[nodiscard]] const QByteArray &written() const { return m_written; }
    [[nodiscard]] bool isClosed() const { return m_closed; }

    qint64 bytesAvailable() const override { return m_in.size(); }
    QByteArray read(qint64 max) override;
    void write(const QByteArray &data) override;
    qint64 bytesToWrite() const override { return 0; }
    void close() override;
    void abort() override;
    QHostAddress peerAddress() const override { return QHostAddress(QHostAddress::LocalHost); }

private:
    void finish();

    QByteArray m_in;
    QByteArray m_written;
    bool m_closed = false;
};

} // namespace halvex::http
