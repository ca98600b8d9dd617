// The connection's life: the pump that moves bytes between the transport, the parser and the
// handler, one request at a time, and the ends of the connection (closed, gone, taken over).
// Reading requests is in http_connection_reading.cpp, writing answers in
// http_connection_writing.cpp, the clocks in http_connection_timers.cpp.

#include "server/http/http_connection.h"

#include "platform/log.h"
#include "server/http/http_body_stream.h"
#include "server/http/http_transport.h"

#include <QMetaObject>
#include <QPointer>

#include <exception>

namespace halvex::http {

// Runs one request through the handler chain; the answer goes to the connection if it still
// exists. The chain copy is held here so its closures outlive every wait.
QCoro::Task<void> runHandler(std::shared_ptr<Handler> handler, HttpRequest request,
                             QPointer<HttpConnection> connection, quint64 sequence)
{
    HttpResponse response;
    try {
        if (handler && *handler)
            response = co_await (*handler)(std::move(request));
        else
            response = HttpResponse::routeNotFound();
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("[HTTP] Unhandled error: %1").arg(QString::fromUtf8(e.what())));
        response = HttpResponse::text(500, QStringLiteral("Internal Server Error"));
    } catch (...) {
        log::debug(QStringLiteral("[HTTP] Unhandled error"));
        response = HttpResponse::text(500, QStringLiteral("Internal Server Error"));
    }
    if (connection)
        connection->handlerFinished(sequence, std::move(response));
}

HttpConnection::HttpConnection(HttpTransport *transport, std::shared_ptr<Handler> handler,
                               const HttpLimits &limits, QObject *parent)
    : QObject(parent), m_transport(transport), m_handler(std::move(handler)), m_limits(limits)
{
    transport->setParent(this);
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;

    m_headerTimer.setSingleShot(true);
    m_headerTimer.setInterval(m_limits.headerTimeout);
    connect(&m_headerTimer, &QTimer::timeout, this, &HttpConnection::onHeaderTimeout);
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, &HttpConnection::onIdleTimeout);
    m_bodyTimer.setSingleShot(true);
    connect(&m_bodyTimer, &QTimer::timeout, this, &HttpConnection::onBodyTimeout);

    // Transport signals come from the event loop: pump right away. Only bytes written from
    // inside our own write (the transport sends at once) wait for the running pump or a queued one.
    connect(transport, &HttpTransport::readyRead, this, [this] {
        activity();
        pump();
    });
    connect(transport, &HttpTransport::bytesWritten, this, [this] {
        activity();
        if (m_writing)
            schedulePump();
        else
            pump();
    });
    connect(transport, &HttpTransport::disconnected, this, &HttpConnection::onTransportDisconnected);

    startIdleClock();
    schedulePump();
}

HttpConnection::~HttpConnection()
{
    if (m_body)
        m_body->fail("Connection closed", 400);
}

void HttpConnection::abort()
{
    if (m_state == State::done)
        return;
    m_transport->abort();
    onTransportDisconnected();
}

void HttpConnection::schedulePump()
{
    if (m_state == State::done)
        return;
    if (m_pumping) {
        // The running pump goes round once more.
        m_pumpAgain = true;
        return;
    }
    if (m_pumpQueued)
        return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpQueued = false;
            pump();
        },
        Qt::QueuedConnection);
}

void HttpConnection::pump()
{
    if (m_state == State::done)
        return;
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        step();
    } while (m_pumpAgain && m_state != State::done && m_state != State::closing);
    // Once every byte that came is parsed.
    if (m_continueWanted)
        sendContinueIfWaited();
    // Until the next pass, what arrives waits in the system for the reader's buffer, or is
    // read into the transport's as always.
    if (m_state != State::done)
        m_transport->setPulling(bodyGoesInPlace());
    m_pumping = false;
    updateTimers();
}

bool HttpConnection::canFeed() const
{
    if (m_parserDead)
        return false;
    switch (m_state) {
    case State::idle:
    case State::headers:
        return m_transport->bytesToWrite() < kWriteBuffer;
    case State::handling:
        return !m_messageComplete && m_body && m_body->pending.size() < kBodyBuffer;
    case State::draining:
        return !m_messageComplete;
    default:
        return false;
    }
}

void HttpConnection::step()
{
    if (m_state == State::done || m_state == State::closing)
        return;
    if (bodyGoesInPlace()) {
        readBodyInPlace();
    } else if (m_in.size() < kInputBuffer && m_transport->bytesAvailable() > 0) {
        m_in += m_transport->read(kInputBuffer - m_in.size());
        m_pumpAgain = true;
    }
    if (canFeed() && !m_in.isEmpty())
        feed();
    // The header clock runs from the first byte of a request, blank lines before it included,
    // and is not wound back by further bytes: a trickle cannot keep a request open.
    if ((m_state == State::headers || (m_state == State::idle && m_requestBegun)) && !m_headerTimer.isActive())
        m_headerTimer.start();
    if (m_wakeBody) {
        // Outside the parser: the reader may run on (even answer) right here.
        m_wakeBody = false;
        if (const std::shared_ptr<HttpBodyStream> body = m_body)
            body->wake();
        m_pumpAgain = true;
    }
    if (m_state == State::handling && m_response) {
        sendResponse();
        m_pumpAgain = true;
    }
}

void HttpConnection::startHandler()
{
    const quint64 sequence = ++m_sequence;
    // Detached on purpose: the task reports to the connection (if it still exists) when done.
    // The request goes to the handler whole: the connection keeps its own body stream.
    runHandler(m_handler, std::move(m_request), QPointer<HttpConnection>(this), sequence);
}

void HttpConnection::handlerFinished(quint64 sequence, HttpResponse response)
{
    if (m_state != State::handling || sequence != m_sequence || m_response)
        return;
    m_response = std::move(response);
    schedulePump();
}

void HttpConnection::nextRequest()
{
    m_bodyTimer.stop();
    m_bodyClock.invalidate();
    m_bodyDeadlineClock.invalidate();
    m_bodyPausedByServer = false;
    m_state = State::idle;
    m_body.reset();
    m_messageComplete = false;
    m_expectContinue = false;
    m_continueWanted = false;
    m_head.clear();
    m_fail = 0;
    m_requestBegun = false;
    m_idleSince = std::chrono::steady_clock::now();
    http_parser_pause(&m_parser, 0);
    m_pumpAgain = true;
    activity();
}

bool HttpConnection::isIdle() const
{
    // Bytes the system holds for it count too: a client that sent its request at once is not
    // idle, only not read yet.
    return m_state == State::idle && !m_requestBegun && m_in.isEmpty() && !m_transport->hasUnreadBytes()
           && m_transport->bytesToWrite() == 0;
}

std::optional<std::chrono::steady_clock::time_point> HttpConnection::sendingSince() const
{
    const bool inHeader = m_state == State::headers || (m_state == State::idle && m_requestBegun);
    const bool inBody = m_state == State::handling && !m_messageComplete && m_body && !m_body->complete
                        && !m_body->takenOver && !m_response;
    if (inHeader || inBody)
        return m_requestSince;
    return std::nullopt;
}

QHostAddress HttpConnection::clientAddress() const
{
    return normalizedClientAddress(m_transport->peerAddress());
}

void HttpConnection::closeGracefully()
{
    if (m_state == State::done || m_state == State::closing)
        return;
    m_state = State::closing;
    m_headerTimer.stop();
    m_bodyTimer.stop();
    if (m_body && !m_body->complete)
        m_body->fail("Connection closed", 400);
    m_transport->close();
    updateTimers();
}

void HttpConnection::onTransportDisconnected()
{
    if (m_state == State::done)
        return;
    m_state = State::done;
    m_headerTimer.stop();
    m_idleTimer.stop();
    m_bodyTimer.stop();
    if (m_body && !m_body->complete)
        m_body->fail("Connection closed", 400);
    if (m_body) {
        m_body->onDemand = {};
        m_body->onTakeOver = {};
    }
    emit finished();
}

QTcpSocket *HttpConnection::takeOver()
{
    if (m_state != State::handling || m_response)
        return nullptr;
    QTcpSocket *socket = m_transport->detach();
    if (!socket)
        return nullptr;
    m_body->takenOver = true;
    m_body->onDemand = {};
    m_body->onTakeOver = {};
    m_state = State::done;
    m_headerTimer.stop();
    m_idleTimer.stop();
    m_bodyTimer.stop();
    emit takenOver(socket);
    emit finished();
    return socket;
}

} // namespace halvex::http
