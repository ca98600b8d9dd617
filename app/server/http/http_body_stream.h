#pragma once

// The body of one request as it arrives; shared by the connection (which fills it) and every
// copy of the request (which reads it). Outlives the connection when a handler still holds it.

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

class QTcpSocket;

namespace halvex::http {

class HttpBodyStream : public QObject
{
    Q_OBJECT

public:
    HttpBodyStream() = default;

    // Filled by the connection.
    QByteArray pending;          // arrived, not yet handed to a reader
    qint64 received = 0;         // body bytes arrived so far
    bool complete = false;       // the whole body arrived
    bool overflow = false;       // more than the server's limit arrived
    qint64 serverLimit = -1;
    std::optional<qint64> contentLength;
    std::optional<std::string> error;  // the body failed
    int errorStatus = 400;

    // A waiting reader's own buffer (HttpRequest::readInto): body bytes are read from the
    // socket straight into its free room where the connection can, and it goes back to the
    // reader when the reader wakes.
    QByteArray into;
    qsizetype intoFrom = 0;      // its size when offered
    bool intoOffered = false;

    // Kept by readers.
    int waiting = 0;             // readers waiting for bytes
    bool started = false;        // someone asked for the body
    bool cancelled = false;      // the reader gave up on the rest
    bool fullyRead = false;      // readAll finished; `all` holds the body
    QByteArray all;

    // Set by the connection: called when a reader wants bytes or took some, so it can answer
    // "100 Continue", read on and run its time-outs. Cleared when the connection goes.
    std::function<void()> onDemand;
    // Set by the connection: takes the socket over (nullptr when impossible).
    std::function<QTcpSocket *()> onTakeOver;
    bool takenOver = false;

    // Wakes waiting readers later, from the event loop (safe from anywhere).
    void notify();
    // Wakes waiting readers now; only where the caller may be re-entered (never inside the parser).
    void wake();
    // Whether a reader would not wait now.
    [[nodiscard]] bool readable() const
    {
        return !pending.isEmpty() || (intoOffered && into.size() > intoFrom) || overflow || error || complete;
    }
    // The free room of the offered buffer from its end on: 0 when none is offered or it is shared.
    [[nodiscard]] qint64 intoRoom()
    {
        if (!intoOffered || !into.isDetached())
            return 0;
        return into.capacity() - into.data_ptr().freeSpaceAtBegin() - into.size();
    }
    void fail(const std::string &message, int status);
    // Tells the connection a reader wants bytes or took some.
    void demand();

signals:
    void changed();

private:
    bool m_notifyQueued = false;
};

} // namespace halvex::http
