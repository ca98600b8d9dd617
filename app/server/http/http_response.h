#pragma once

#include "server/http/http_headers.h"

#include <QByteArray>
#include <QString>

namespace halvex::http {

// One answer to a request. The server frames it on the wire: it sets Content-Length from the
// body (kept on HEAD, where no body is sent), adds Date when missing and owns the Connection
// and Transfer-Encoding fields.
class HttpResponse
{
public:
    HttpResponse() = default;
    explicit HttpResponse(int status, QByteArray body = {}, HttpHeaders headers = {});

    // A text answer (UTF-8). Text bodies go out with "; charset=utf-8" appended to a content
    // type that names no charset, and as "application/octet-stream; charset=utf-8" without one.
    static HttpResponse text(int status, const QString &text, const QByteArray &contentType = "text/plain");
    // A binary answer with the given content type (none when empty).
    static HttpResponse bytes(int status, QByteArray body, const QByteArray &contentType = {});
    // The router's answer when no route matched; a 404 that enclosing routers and the
    // pipeline can tell apart from a route's own 404 (isRouteNotFound).
    static HttpResponse routeNotFound();

    [[nodiscard]] int status() const { return m_status; }
    // The reason phrase; empty means the standard phrase of the status.
    [[nodiscard]] const QByteArray &reason() const { return m_reason; }
    void setReason(const QByteArray &reason) { m_reason = reason; }

    [[nodiscard]] const HttpHeaders &headers() const { return m_headers; }
    [[nodiscard]] HttpHeaders &headers() { return m_headers; }
    [[nodiscard]] QByteArray header(QByteArrayView name) const { return m_headers.value(name); }
    void setHeader(const QByteArray &name, const QByteArray &value) { m_headers.set(name, value); }

    [[nodiscard]] const QByteArray &body() const { return m_body; }
    void setBody(QByteArray body) { m_body = std::move(body); }
    [[nodiscard]] bool isTextBody() const { return m_textBody; }
    void setTextBody(bool text) { m_textBody = text; }

    [[nodiscard]] bool isRouteNotFound() const { return m_routeNotFound; }

    // The standard reason phrase of a status ("OK", "Not Found", ...; "Unknown" otherwise).
    static QByteArray standardReason(int status);

private:
    int m_status = 200;
    QByteArray m_reason;
    HttpHeaders m_headers;
    QByteArray m_body;
    bool m_textBody = false;
    bool m_routeNotFound = false;
};

} // namespace halvex::http
