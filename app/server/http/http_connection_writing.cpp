// Writing answers: framing a response for the wire, sending it (or "100 Continue") and what the
// connection does next.

#include "server/http/http_connection.h"

#include "server/http/http_body_stream.h"
#include "server/http/http_headers.h"
#include "server/http/http_transport.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace halvex::http {

namespace {

// Formatting the date costs more than the rest of a small answer: once a second is enough.
QByteArray httpDate()
{
    thread_local qint64 second = -1;
    thread_local QByteArray text;
    const qint64 current = QDateTime::currentSecsSinceEpoch();
    if (current != second) {
        second = current;
        text = QLocale::c()
                   .toString(QDateTime::fromSecsSinceEpoch(current, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                   .toLatin1();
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

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Header values go out on one line: CR, LF and NUL would let a value start a header of its own.
void appendFieldValue(QByteArray &out, const QByteArray &value)
{
    const auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (std::none_of(value.begin(), value.end(), unsafe)) {
        out += value;
        return;
    }
    for (char c : value)
        if (!unsafe(c))
            out += c;
}

QByteArray cleanFieldValue(const QByteArray &value)
{
    QByteArray clean;
    appendFieldValue(clean, value);
    return clean;
}

} // namespace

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

void HttpConnection::sendContinueIfWaited()
{
    m_continueWanted = false;
    // Sent once a reader waits for body bytes that have not come: a client that sent its whole
    // body at once gets its answer alone, and one that sent the start of it (libcups sends the
    // IPP attributes, then waits up to a second for "100 Continue" before the document) is
    // asked for the rest at once.
    if (m_state == State::handling && m_expectContinue && !m_continueSent && !m_response && m_body
        && !m_body->cancelled && !m_body->complete && m_body->waiting > 0) {
        m_continueSent = true;
        write("HTTP/1.1 100 Continue\r\n\r\n");
    }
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
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    out += ' ';
    out += reason;
    out += "\r\n";
    bool hasDate = false;
    bool hasType = false;
    for (const auto &[name, value] : response.headers().fields()) {
        if (!validFieldName(name))
            continue;
        if (sameName(name, "content-length") || sameName(name, "transfer-encoding") || sameName(name, "connection"))
            continue;
        if (sameName(name, "date"))
            hasDate = true;
        const bool isType = sameName(name, "content-type");
        if (isType && hasType)
            continue;
        out += name;
        out += ": ";
        const qsizetype valueAt = out.size();
        appendFieldValue(out, value);
        if (isType) {
            hasType = true;
            if (response.isTextBody() && !out.sliced(valueAt).toLower().contains("charset"))
                out += "; charset=utf-8";
        }
        out += "\r\n";
    }
    if (response.isTextBody() && !hasType && !noBody)
        out += "Content-Type: application/octet-stream; charset=utf-8\r\n";
    if (!hasDate) {
        out += "Date: ";
        out += httpDate();
        out += "\r\n";
    }
    if (!noBody) {
        out += "Content-Length: ";
        out += QByteArray::number(response.body().size());
        out += "\r\n";
    }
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
