// Reading requests: the parser's callbacks, feeding it the bytes that came, and the request
// (or the refusal) its header makes.

#include "server/http/http_connection.h"

#include "server/http/http_body_stream.h"
#include "server/http/http_headers.h"
#include "server/http/http_transport.h"

#include <QPointer>

#include <algorithm>
#include <cstring>

namespace halvex::http {

namespace {

// Set by a callback that stopped the parser on purpose (over a limit), not for bad syntax.
constexpr int kStopParsing = -1;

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
        if (c->m_intoAt) {
            // Read into the reader's buffer already: only moved up over a chunk's framing.
            if (at != c->m_intoAt)
                std::memmove(c->m_intoAt, at, length);
            c->m_intoAt += length;
        } else if (body->pending.isEmpty() && at == c->m_in.constData() && qsizetype(length) == c->m_in.size()) {
            body->pending = c->m_in;  // all that was read is body: handed over, not copied
        } else {
            body->pending.append(at, qsizetype(length));
        }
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
    afterParse(error, head);
}

bool HttpConnection::bodyGoesInPlace() const
{
    return m_state == State::handling && !m_parserDead && !m_messageComplete && !m_response && m_in.isEmpty()
           && m_body && m_body->waiting > 0 && !m_body->cancelled && !m_body->error && !m_body->overflow
           && m_body->intoRoom() > 0;
}

void HttpConnection::readBodyInPlace()
{
    const std::shared_ptr<HttpBodyStream> body = m_body;
    qint64 room = body->intoRoom();
    // Never past a body's announced end: what follows is the next request's.
    if (body->contentLength)
        room = std::min(room, *body->contentLength - body->received);
    if (room <= 0)
        return;
    char *const start = body->into.data() + body->into.size();
    const qint64 got = m_transport->readInto(start, room);
    if (got <= 0)
        return;
    m_pumpAgain = true;
    m_intoAt = start;
    const size_t consumed = http_parser_execute(&m_parser, &Callbacks::settings(), start, size_t(got));
    const auto error = HTTP_PARSER_ERRNO(&m_parser);
    const qsizetype filled = m_intoAt - body->into.constData();
    m_intoAt = nullptr;
    // A chunked body's end may come with the start of the next request: parsed as usual.
    if (qint64(consumed) < got)
        m_in = QByteArray(start + consumed, qsizetype(got - qint64(consumed)));
    body->into.resize(filled);
    afterParse(error, {});
}

void HttpConnection::afterParse(http_errno error, const QByteArray &head)
{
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

    HttpRequest request(m_body);
    request.m_method = method;
    request.m_httpMajor = m_parser.http_major;
    request.m_httpMinor = m_parser.http_minor;
    request.m_headers = std::move(m_headers);
    m_headers = {};
    request.m_contentLength = contentLength;
    request.m_chunked = chunked;
    request.m_remoteAddress = clientAddress();
    request.m_remotePort = m_transport->peerPort();
    request.m_localPort = m_transport->localPort();

    m_state = State::handling;
    m_request = std::move(request);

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
    // Body bytes that came with the header are taken in first: a small request is then whole
    // when its handler starts, which answers it at once instead of waiting for the next pass.
    if (!m_in.isEmpty() && canFeed())
        feed();
    startHandler();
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

} // namespace halvex::http
