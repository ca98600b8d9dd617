#pragma once

#include "server/http/http_headers.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>

class QTcpSocket;

namespace halvex::http {

class HttpBodyStream;

// The request body failed to arrive: the client went away, sent a malformed chunked body or
// stalled past the idle time-out. status() is the answer that fits (400 or 408).
class HttpBodyError : public std::runtime_error
{
public:
    HttpBodyError(const std::string &message, int status) : std::runtime_error(message), m_status(status) {}
    [[nodiscard]] int status() const { return m_status; }

private:
    int m_status;
};

// The request body is larger than the reader's limit (or the server's own limit).
class HttpBodyTooLarge : public std::runtime_error
{
public:
    explicit HttpBodyTooLarge(qint64 limit)
        : std::runtime_error("Request body too large"), m_limit(limit) {}
    [[nodiscard]] qint64 limit() const { return m_limit; }

private:
    qint64 m_limit;
};

// One HTTP request as handlers see it. A cheap handle: copies share the connection's body
// stream; route parameters and the mount point belong to each copy, so a router can hand an
// adjusted copy inward.
//
// The body is read on demand: the handler starts as soon as the header block is in, and the
// body arrives as it reads. The first read answers "Expect: 100-continue"; a handler that answers
// without reading leaves the server to drain or close. Routes of a Router read the whole body
// before their handler runs unless they stream (then body() stays empty and they read chunks).
class HttpRequest
{
public:
    HttpRequest();

    // "GET", "POST", ... as sent (http-parser's method names).
    [[nodiscard]] const QByteArray &method() const { return m_method; }
    // The request target exactly as sent ("/api/events?x=1", or an absolute URI).
    [[nodiscard]] const QByteArray &target() const { return m_target; }
    // The path of the target below the current mount point, still percent-encoded, beginning with
    // "/" ("/" for the mount point itself). At the server's root this is fullPath().
    [[nodiscard]] QString path() const;
    // The whole path of the target, still percent-encoded ("/api/events/abc").
    [[nodiscard]] const QString &fullPath() const { return m_fullPath; }
    // The prefix of fullPath() that enclosing routers mounted this handler under ("" at the root).
    [[nodiscard]] const QString &mountPrefix() const { return m_mountPrefix; }
    // The raw query (after "?", without "#..."), percent-encoded.
    [[nodiscard]] const QByteArray &rawQuery() const { return m_rawQuery; }
    // Query parameters, decoded ("+" as space), in order.
    [[nodiscard]] const QList<QPair<QString, QString>> &queryItems() const { return m_queryItems; }
    // The first value of a query parameter, or none.
    [[nodiscard]] std::optional<QString> queryParameter(const QString &name) const;

    [[nodiscard]] int httpMajor() const { return m_httpMajor; }
    [[nodiscard]] int httpMinor() const { return m_httpMinor; }

    [[nodiscard]] const HttpHeaders &headers() const { return m_headers; }
    // The first value of a header (case-insensitive name); empty when absent.
    [[nodiscard]] QByteArray header(QByteArrayView name) const { return m_headers.value(name); }
    [[nodiscard]] bool hasHeader(QByteArrayView name) const { return m_headers.contains(name); }

    // Route parameters (":code" in "/api/events/:code"), percent-encoded as sent.
    [[nodiscard]] const QMap<QString, QString> &params() const { return m_params; }
    [[nodiscard]] QString param(const QString &name) const { return m_params.value(name); }

    // The client's address (an IPv4-mapped IPv6 address is given as IPv4); null when unknown.
    [[nodiscard]] const QHostAddress &remoteAddress() const { return m_remoteAddress; }
    [[nodiscard]] quint16 remotePort() const { return m_remotePort; }
    [[nodiscard]] quint16 localPort() const { return m_localPort; }

    // Content-Length when the request sent one; none for chunked bodies.
    [[nodiscard]] std::optional<qint64> contentLength() const { return m_contentLength; }
    // Whether a body may follow the header block (Content-Length > 0 or chunked).
    [[nodiscard]] bool hasBody() const;

    // The body once it was read in full (by readAll or by the router); empty before.
    [[nodiscard]] QByteArray body() const;
    [[nodiscard]] bool isBodyComplete() const;

    // The next piece of the body; none once it has all arrived. Throws HttpBodyError when the
    // body fails and HttpBodyTooLarge past the server's own body limit.
    QCoro::Task<std::optional<QByteArray>> readChunk() const;
    // Appends the next piece of the body to `body`; false, with `body` as it was, once the whole
    // body has arrived. The bytes are read from the socket straight into the free room `body`
    // has beyond its end (reserve what should be filled that way); bytes the connection had read
    // already are appended. `body` stays the caller's to keep alive while this waits. Throws as
    // readChunk does, `body` holding what it had.
    QCoro::Task<bool> readInto(QByteArray &body) const;
    // The whole body, at most `limit` bytes (negative: only the server's limit). Throws
    // HttpBodyTooLarge as soon as more arrives (or Content-Length announces more, before anything
    // is read or "100 Continue" sent), HttpBodyError on failure. Reading again answers the same bytes.
    QCoro::Task<QByteArray> readAll(qint64 limit = -1) const;
    // Stops reading: the rest of the body is not wanted and the connection closes after the answer.
    void cancelBody() const;

    // Takes the connection over (server-sent events): the caller gets the socket and writes the
    // whole answer itself, status line included. Whatever the handler then returns is not sent;
    // the server no longer reads from or times out the socket, deletes it (deleteLater) once it
    // disconnects and aborts it on stop(). Watch QTcpSocket::disconnected for the client leaving.
    // Answers nullptr when the connection has no socket (or is gone).
    [[nodiscard]] QTcpSocket *takeOver() const;
    [[nodiscard]] bool isTakenOver() const;

    // For routers: a copy with parameters set / mounted one level deeper.
    [[nodiscard]] HttpRequest withParams(QMap<QString, QString> params) const;
    [[nodiscard]] HttpRequest mountedAt(const QString &prefix) const;

    // Builds a request without a connection (tests, and the connection itself); the body, when
    // given, is complete.
    static HttpRequest make(QByteArray method, QByteArray target, HttpHeaders headers = {},
                            QByteArray body = {});

private:
    friend class HttpConnection;
    // The connection's request, reading the connection's body stream.
    explicit HttpRequest(std::shared_ptr<HttpBodyStream> body) : m_body(std::move(body)) {}
    void setTarget(QByteArray target, QString fullPath, QByteArray rawQuery);

    QByteArray m_method;
    QByteArray m_target;
    QString m_fullPath;
    QString m_mountPrefix;
    QByteArray m_rawQuery;
    QList<QPair<QString, QString>> m_queryItems;
    int m_httpMajor = 1;
    int m_httpMinor = 1;
    HttpHeaders m_headers;
    QMap<QString, QString> m_params;
    QHostAddress m_remoteAddress;
    quint16 m_remotePort = 0;
    quint16 m_localPort = 0;
    std::optional<qint64> m_contentLength;
    bool m_chunked = false;
    std::shared_ptr<HttpBodyStream> m_body;
};

} // namespace halvex::http
