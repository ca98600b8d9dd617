#include "server/http/http_connection.h"

#include "platform/log.h"
#include "server/http/http_body_stream.h"
#include "server/http/http_transport.h"

#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <exception>
#include <limits>

namespace halvex::http {

namespace {

// Read-ahead of client bytes that the parser has not taken yet (pipelined requests).
constexpr qint64 kInputBuffer = 64 * 1024;
// Body bytes kept for a handler that has not read them yet; beyond it the client waits.
constexpr qint64 kBodyBuffer = 256 * 1024;
// Answers not yet taken by the client; beyond it no further pipelined request is read.
constexpr qint64 kWriteBuffer = 1024 * 1024;
// Set by a callback that stopped the parser on purpose (over a limit), not for bad syntax.
constexpr int kStopParsing = -1;

bool isTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// "NAME /target HTTP/x.y": a well-formed request line with a method the parser doesn't know.
bool looksLikeRequestLine(QByteArray head)
{
    while (head.startsWith('\r') || head.startsWith('\n'))
        head.remove(0, 1);
    const qsizetype space = head.indexOf(' ');
    if (space <= 0)
        return false;
    for (qsizetype i = 0; i < space; ++i)
        if (!isTokenChar(head[i]))
            return false;
    const qsizetype end = head.indexOf(' ', space + 1);
    if (end <= space + 1)
        return false;
    return head.mid(end + 1).startsWith("HTTP/");
}

// Formatting the date costs more than the rest of a small answer: once a second is enough.
QByteArray httpDate()
{
    thread_local qint64 second = -1;
    thread_local QByteArray text;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 current = now.toSecsSinceEpoch();
    if (current != second) {
        second = current;
        text = QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
    }
    return text;
}

bool validFieldName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (char c : name)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Header values go out on one line: CR, LF and NUL would let a value start a header of its own.
QByteArray cleanFieldValue(QByteArray value)
{
    value.replace('\r', "").replace('\n', "").replace('\0', "");
    return value;
}

} // namespace

struct HttpConnection::Callbacks
{
    static HttpConnection *self(http_parser *p) { return static_cast<HttpConnection *>(p->data); }

    static int countHeader(HttpConnection *c, size_t length)
    {
        c->m_headerBytes += qint64(length);
        if (c->m_headerBytes > c->m_limits.maxHeaderBytes) {
            c->m_fail = 431;
            return 1;
        }
        return 0;
    }

    static int onMessageBegin(http_parser *p)
    {
        HttpConnection *c = self(p);
        c->m_state = State::headers;
        c->m_url.clear();
        c->m_field.clear();
        c->m_value.clear();
        c->m_inValue = false;
        c->m_headers = {};
        c->m_headerBytes = 0;
        return 0;
    }

    static int onUrl(http_parser *p, const char *at, size_t length)
    {
        HttpConnection *c = self(p);
        c->m_url.append(at, qsizetype(length));
        return countHeader(c, length);
    }

    static void flushField(HttpConnection *c)
    {
        if (!c->m_field.isEmpty())
            c->m_headers.add(c->m_field, c->m_value.trimmed());
        c->m_field.clear();
        c->m_value.clear();
    }

    static int onHeaderField(http_parser *p, const char *at, size_t length)
    {
        HttpConnection *c = self(p);
        if (c->m_inValue) {
            flushField(c);
            c->m_inValue = false;
        }
        c->m_field.append(at, qsizetype(length));
        return countHeader(c, length + 4);
    }

    static int onHeaderValue(http_parser *p, const char *at, size_t length)
    {
        HttpConnection *c = self(p);
        c->m_inValue = true;
        c->m_value.append(at, qsizetype(length));
        return countHeader(c, length);
    }

    static int onHeadersComplete(http_parser *p)
    {
        HttpConnection *c = self(p);
        flushField(c);
        c->m_inValue = false;
        c->m_headersDone = true;
        http_parser_pause(p, 1);
        return 0;
    }

    static int onBody(http_parser *p, const char *at, size_t length)
    {
        HttpConnection *c = self(p);
        if (c->m_state == State::draining) {
            c->m_drained += qint64(length);
            if (c->m_drained > c->m_limits.maxDrainBytes) {
                c->m_fail = kStopParsing;
                return 1;
            }
            return 0;
        }
        HttpBodyStream *body = c->m_body.get();
        if (!body)
            return 0;
        body->received += qint64(length);
        if (body->cancelled || body->error)
            return 0;
        if (body->serverLimit >= 0 && body->received > body->serverLimit) {
            body->overflow = true;
            body->pending.clear();
            c->m_wakeBody = true;
            c->m_closeAfter = true;
            c->m_fail = kStopParsing;
            return 1;
        }
        if (body->pending.isEmpty() && at == c->m_in.constData() && qsizetype(length) == c->m_in.size())
            body->pending = c->m_in;  // all that was read is body: handed over, not copied
        else
            body->pending.append(at, qsizetype(length));
        c->m_wakeBody = true;
        return 0;
    }

    static int onMessageComplete(http_parser *p)
    {
        HttpConnection *c = self(p);
        c->m_messageDone = true;
        http_parser_pause(p, 1);
        return 0;
    }

    static const http_parser_settings &settings()
    {
        static const http_parser_settings s = [] {
            http_parser_settings s;
            http_parser_settings_init(&s);
            s.on_message_begin = onMessageBegin;
            s.on_url = onUrl;
            s.on_header_field = onHeaderField;
            s.on_header_value = onHeaderValue;
            s.on_headers_complete = onHeadersComplete;
            s.on_body = onBody;
            s.on_message_complete = onMessageComplete;
            return s;
        }();
        return s;
    }
};

// Runs one request through the handler chain; the answer goes to the connection if it still
// exists. The chain copy is held here so its closures outlive every wait.
QCoro::Task<void> runHandler(std::shared_ptr<Handler> handler, HttpRequest request,
                             QPointer<HttpConnection> connection, quint64 sequence)
{
    HttpResponse response;
    try {
        if (handler && *handler)
            response = co_await (*handler)(request);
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
    if (m_in.size() < kInputBuffer && m_transport->bytesAvailable() > 0) {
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

void HttpConnection::feed()
{
    const bool readingHead = m_state == State::idle || m_state == State::headers;
    // The start of the request line, to tell an unknown method from garbage.
    const QByteArray head = readingHead ? m_head + m_in.left(512) : QByteArray();
    const size_t consumed = http_parser_execute(&m_parser, &Callbacks::settings(), m_in.constData(),
                                                size_t(m_in.size()));
    const auto error = HTTP_PARSER_ERRNO(&m_parser);
    if (readingHead && !m_headersDone && m_head.size() < 512)
        m_head += m_in.left(qMin<qsizetype>(qsizetype(consumed), 512 - m_head.size()));
    // All of it parsed: dropped rather than removed, which would copy a buffer the body shares.
    if (qsizetype(consumed) >= m_in.size())
        m_in.clear();
    else
        m_in.remove(0, qsizetype(consumed));
    if (consumed > 0) {
        m_pumpAgain = true;
        if (readingHead && !m_requestBegun) {
            m_requestBegun = true;
            m_requestSince = std::chrono::steady_clock::now();
        }
    }

    if (error != HPE_OK && error != HPE_PAUSED) {
        m_parserDead = true;
        m_pumpAgain = true;
        if (m_state == State::idle || m_state == State::headers) {
            answerAndClose(m_fail > 0 ? m_fail : errorStatusFor(error, head));
        } else if (m_state == State::handling) {
            // The body is broken (or over the server's limit): the handler answers what it can,
            // then the connection ends.
            m_closeAfter = true;
            if (m_body && !m_body->overflow)
                m_body->fail("Malformed request body", 400);
        } else {
            closeGracefully();
        }
        return;
    }
    if (m_headersDone) {
        m_headersDone = false;
        http_parser_pause(&m_parser, 0);
        onHeadersComplete();
        m_pumpAgain = true;
    }
    if (m_messageDone) {
        m_messageDone = false;
        onMessageComplete();
        m_pumpAgain = true;
    }
}

int HttpConnection::errorStatusFor(http_errno error, const QByteArray &head)
{
    switch (error) {
    case HPE_HEADER_OVERFLOW:
        return 431;
    case HPE_INVALID_METHOD:
        return looksLikeRequestLine(head) ? 501 : 400;
    case HPE_INVALID_VERSION:
        return 505;
    default:
        return 400;
    }
}

void HttpConnection::onHeadersComplete()
{
    m_headerTimer.stop();
    m_requestBegun = false;
    m_head.clear();

    const bool chunked = (m_parser.flags & F_CHUNKED) != 0;
    std::optional<qint64> contentLength;
    if (!chunked)
        contentLength = (m_parser.flags & F_CONTENTLENGTH) ? qint64(m_parser.content_length) : 0;
    const QByteArray method = http_method_str(http_method(m_parser.method));

    m_messageComplete = false;
    m_keepAlive = http_should_keep_alive(&m_parser) != 0;
    m_http10 = m_parser.http_major == 1 && m_parser.http_minor == 0;
    m_isHead = method == "HEAD";
    m_upgrade = m_parser.upgrade != 0;
    m_continueSent = false;
    m_closeAfter = false;
    m_drained = 0;
    m_response.reset();

    m_body = std::make_shared<HttpBodyStream>();
    m_body->serverLimit = m_limits.maxBodyBytes;
    m_body->contentLength = contentLength;
    m_body->complete = !chunked && contentLength == 0;

    HttpRequest request;
    request.m_method = method;
    request.m_httpMajor = m_parser.http_major;
    request.m_httpMinor = m_parser.http_minor;
    request.m_headers = std::move(m_headers);
    m_headers = {};
    request.m_contentLength = contentLength;
    request.m_chunked = chunked;
    request.m_body = m_body;
    request.m_remoteAddress = clientAddress();
    request.m_remotePort = m_transport->peerPort();
    request.m_localPort = m_transport->localPort();

    m_state = State::handling;
    m_request = request;

    if (m_parser.http_major != 1) {
        m_response = HttpResponse::text(505, QStringLiteral("HTTP Version Not Supported"));
        m_closeAfter = true;
        return;
    }
    if (m_parser.method == HTTP_CONNECT) {
        m_response = HttpResponse::text(501, QStringLiteral("Not Implemented"));
        m_closeAfter = true;
        return;
    }
    // HTTP/1.1 requires exactly one Host field; without it the request is malformed.
    if (m_parser.http_minor >= 1 && m_request.headers().values("Host").size() != 1) {
        m_response = HttpResponse::text(400, QStringLiteral("Bad Request"));
        m_closeAfter = true;
        return;
    }

    http_parser_url url;
    http_parser_url_init(&url);
    if (m_url.isEmpty() || http_parser_parse_url(m_url.constData(), size_t(m_url.size()), 0, &url) != 0) {
        m_response = HttpResponse::text(400, QStringLiteral("Bad Request"));
        m_closeAfter = true;
        return;
    }
    auto part = [&](http_parser_url_fields field) {
        if (!(url.field_set & (1 << field)))
            return QByteArray();
        return m_url.mid(url.field_data[field].off, url.field_data[field].len);
    };
    QByteArray path = part(UF_PATH);
    if (path.isEmpty())
        path = "/";
    m_request.setTarget(m_url, QString::fromUtf8(path), part(UF_QUERY));

    const QByteArray expect = m_request.header("Expect").trimmed();
    if (!expect.isEmpty() && !m_http10) {
        if (expect.compare("100-continue", Qt::CaseInsensitive) != 0) {
            m_response = HttpResponse::text(417, QStringLiteral("Expectation Failed"));
            m_closeAfter = true;
            return;
        }
        m_expectContinue = m_request.hasBody();
    } else {
        m_expectContinue = false;
    }

    QPointer<HttpConnection> self(this);
    m_body->onDemand = [self] {
        if (self)
            self->onBodyDemand();
    };
    m_body->onTakeOver = [self]() -> QTcpSocket * { return self ? self->takeOver() : nullptr; };
    startHandler();
}

void HttpConnection::startHandler()
{
    const quint64 sequence = ++m_sequence;
    // Detached on purpose: the task reports to the connection (if it still exists) when done.
    runHandler(m_handler, m_request, QPointer<HttpConnection>(this), sequence);
}

void HttpConnection::handlerFinished(quint64 sequence, HttpResponse response)
{
    if (m_state != State::handling || sequence != m_sequence || m_response)
        return;
    m_response = std::move(response);
    schedulePump();
}

void HttpConnection::onBodyDemand()
{
    if (m_state != State::handling || !m_body)
        return;
    if (m_body->cancelled)
        m_closeAfter = true;
    if (m_bodyPausedByServer && m_bodyClock.isValid()) {
        m_bodyPausedByServer = false;
        m_bodyClock.start();
        m_bodyDeadlineClock.start();
        m_bodyBase = m_body->received;
        m_bodyTimer.start(std::min(m_limits.bodyGrace, m_limits.bodyDeadline));
    }
    startBodyClock();
    // Decided in the pump, once the bytes that came are parsed.
    if (m_expectContinue && !m_continueSent)
        m_continueWanted = true;
    schedulePump();
}

void HttpConnection::sendContinueIfWaited()
{
    m_continueWanted = false;
    // A client that sends its body without waiting for "100 Continue" is not sent one: its
    // answer leaves in one write.
    if (m_state == State::handling && m_expectContinue && !m_continueSent && !m_response && m_body
        && !m_body->cancelled && !m_body->complete && m_body->received == 0) {
        m_continueSent = true;
        write("HTTP/1.1 100 Continue\r\n\r\n");
    }
}

void HttpConnection::onMessageComplete()
{
    m_messageComplete = true;
    if (m_state == State::handling) {
        if (m_body && !m_body->error && !m_body->overflow) {
            m_body->complete = true;
            m_wakeBody = true;
        }
        if (m_upgrade)
            m_closeAfter = true;
    } else if (m_state == State::draining) {
        nextRequest();
    }
}

void HttpConnection::sendResponse()
{
    HttpResponse response = std::move(*m_response);
    m_response.reset();

    bool close = !m_keepAlive || m_closeAfter || m_upgrade || m_parserDead;
    if (m_body && (m_body->cancelled || m_body->overflow || m_body->error))
        close = true;
    if (!m_messageComplete && !close) {
        // The handler answered before the body ended: drain a short rest, close on a long one.
        if (m_expectContinue && !m_continueSent && (!m_body || m_body->received == 0))
            close = true;
        else if (m_body && m_body->contentLength
                 && *m_body->contentLength - m_body->received > m_limits.maxDrainBytes)
            close = true;
    }
    write(frame(response, m_isHead, close, m_http10 && m_keepAlive));
    emit answered(response.status(), m_isHead);
    if (m_state == State::done)
        return;  // the write found the client gone

    m_bodyTimer.stop();
    if (m_body && !m_messageComplete)
        m_body->fail("Request finished", 400);
    if (close) {
        closeGracefully();
        return;
    }
    if (m_messageComplete) {
        nextRequest();
    } else {
        m_state = State::draining;
        m_drained = 0;
    }
}

void HttpConnection::nextRequest()
{
    m_bodyTimer.stop();
    m_bodyClock.invalidate();
    m_bodyDeadlineClock.invalidate();
    m_bodyPausedByServer = false;
    m_state = State::idle;
    m_body.reset();
    m_request = HttpRequest();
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

void HttpConnection::write(const QByteArray &data)
{
    const bool nested = m_writing;
    m_writing = true;
    m_transport->write(data);
    m_writing = nested;
}

void HttpConnection::answerAndClose(int status)
{
    write(frame(HttpResponse::text(status, QString::fromLatin1(HttpResponse::standardReason(status))), false,
                true, false));
    emit answered(status, false);
    closeGracefully();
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

bool HttpConnection::idleTimerWanted() const
{
    if (m_state == State::done)
        return false;
    if (m_transport->bytesToWrite() > 0)
        return true;
    switch (m_state) {
    case State::idle:
    case State::draining:
        return true;
    case State::handling:
        return m_body && m_body->waiting > 0 && !m_messageComplete;
    default:
        return false;
    }
}

void HttpConnection::updateTimers()
{
    if (!idleTimerWanted())
        m_idleTimer.stop();
    else if (!m_idleTimer.isActive())
        startIdleClock();
}

void HttpConnection::startIdleClock()
{
    m_lastActivity = std::chrono::steady_clock::now();
    m_idleTimer.start(m_limits.idleTimeout);
}

void HttpConnection::activity()
{
    // Only the time is noted: restarting the timer on every request would cost more than the
    // rest of a small answer's bookkeeping with many connections open. The timer, when it
    // fires, looks at how long it has really been.
    m_lastActivity = std::chrono::steady_clock::now();
}

void HttpConnection::onHeaderTimeout()
{
    if (m_state == State::headers || (m_state == State::idle && m_requestBegun))
        answerAndClose(408);
}

void HttpConnection::onIdleTimeout()
{
    if (!idleTimerWanted())
        return;
    const auto quiet = std::chrono::steady_clock::now() - m_lastActivity;
    if (quiet < m_limits.idleTimeout) {
        m_idleTimer.start(std::chrono::ceil<std::chrono::milliseconds>(m_limits.idleTimeout - quiet));
        return;
    }
    if (m_transport->bytesToWrite() > 0) {
        // The client doesn't take our answer.
        abort();
        return;
    }
    switch (m_state) {
    case State::handling:
        m_closeAfter = true;
        m_parserDead = true;
        if (m_body)
            m_body->fail("Request body timed out", 408);
        break;
    case State::closing:
        break;
    default:
        closeGracefully();
        break;
    }
}

void HttpConnection::startBodyClock()
{
    if (m_bodyClock.isValid() || m_messageComplete || !m_body || m_body->complete || m_body->cancelled)
        return;
    m_bodyClock.start();
    if (!m_bodyDeadlineClock.isValid())
        m_bodyDeadlineClock.start();
    m_bodyBase = m_body->received;
    m_bodyTimer.start(std::min(m_limits.bodyGrace, m_limits.bodyDeadline));
}

void HttpConnection::onBodyTimeout()
{
    if (m_state != State::handling || !m_body || m_messageComplete || m_body->complete || m_body->error
        || m_body->cancelled || m_body->overflow)
        return;
    if (m_body->waiting == 0) {
        // The handler is busy with something else (waiting its turn): the client is not late;
        // its allowance starts again once the handler reads on.
        m_bodyPausedByServer = true;
        m_bodyTimer.start(std::min(m_limits.bodyGrace, m_limits.bodyDeadline));
        return;
    }
    const qint64 rate = std::max<qint64>(m_limits.minBodyRate, 1);
    const qint64 arrived = m_body->received - m_bodyBase;
    const qint64 allowed = qint64(m_limits.bodyGrace.count()) + arrived * 1000 / rate;
    const qint64 elapsed = m_bodyClock.elapsed();
    const qint64 deadlineLeft = qint64(m_limits.bodyDeadline.count()) - m_bodyDeadlineClock.elapsed();
    if (deadlineLeft <= 0) {
        log::debug(QStringLiteral("[HTTP] Request body not complete after %1 s, closing")
                       .arg(m_limits.bodyDeadline.count() / 1000));
        m_closeAfter = true;
        m_parserDead = true;
        m_body->fail("Request body took too long", 408);
        return;
    }
    if (elapsed < allowed) {
        m_bodyTimer.start(int(std::min<qint64>({allowed - elapsed, deadlineLeft, std::numeric_limits<int>::max()})));
        return;
    }
    if (m_body->pending.size() >= kBodyBuffer) {
        // The handler is not reading: the client waits for us, not we for it.
        m_bodyClock.start();
        m_bodyBase = m_body->received;
        m_bodyTimer.start(int(std::min<qint64>(m_limits.bodyGrace.count(), deadlineLeft)));
        return;
    }
    log::debug(QStringLiteral("[HTTP] Request body too slow (%1 bytes in %2 s), closing")
                   .arg(arrived)
                   .arg(elapsed / 1000));
    m_closeAfter = true;
    m_parserDead = true;
    m_body->fail("Request body too slow", 408);
}

QByteArray HttpConnection::frame(const HttpResponse &response, bool head, bool close, bool keepAliveHeader)
{
    int status = response.status();
    if (status < 100 || status > 999)
        status = 500;
    QByteArray reason = cleanFieldValue(response.reason());
    if (reason.isEmpty())
        reason = HttpResponse::standardReason(status);
    const bool noBody = status / 100 == 1 || status == 204 || status == 304;

    QByteArray out;
    out.reserve(256 + (head || noBody ? 0 : response.body().size()));
    out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    bool hasDate = false;
    bool hasType = false;
    for (const auto &[name, value] : response.headers().fields()) {
        if (!validFieldName(name))
            continue;
        const QByteArray lower = name.toLower();
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
            continue;
        QByteArray v = cleanFieldValue(value);
        if (lower == "date")
            hasDate = true;
        if (lower == "content-type") {
            if (hasType)
                continue;
            hasType = true;
            if (response.isTextBody() && !v.toLower().contains("charset"))
                v += "; charset=utf-8";
        }
        out += name + ": " + v + "\r\n";
    }
    if (response.isTextBody() && !hasType && !noBody)
        out += "Content-Type: application/octet-stream; charset=utf-8\r\n";
    if (!hasDate)
        out += "Date: " + httpDate() + "\r\n";
    if (!noBody)
        out += "Content-Length: " + QByteArray::number(response.body().size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    else if (keepAliveHeader)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!head && !noBody)
        out += response.body();
    return out;
}

} // namespace halvex::http
