/*
 * Parses HTTP requests from local TCP or TLS connections and answers them through handlers. Bytes
 * gather in one buffer per socket until a request is complete; it is then decoded, recorded and
 * passed to the route for its method and path, else to the fallback, else answered with 404. A
 * response is written at once, after a delay or never. An entry in the buffer map also marks a
 * socket as still in use, so reading, disconnecting and shutdown all rely on that map.
 */
#include "fakes/fake_http_server.h"

#include <QSslServer>

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace halvex::fakes {

namespace {

QList<QPair<QString, QString>> decodePairs(const QByteArray &encoded, bool plusIsSpace)
{
    QList<QPair<QString, QString>> out;
    if (encoded.isEmpty())
        return out;
    for (const QByteArray &part : encoded.split('&')) {
        if (part.isEmpty())
            continue;
        // Splits at the first "=" only: "a=b=c" gives "a" and "b=c", and a part without "=" gets
        // an empty value.
        const qsizetype eq = part.indexOf('=');
        QByteArray name = eq < 0 ? part : part.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        // Must come before the percent-decoding; otherwise a real plus sent as %2B would turn into
        // a space too.
        if (plusIsSpace) {
            name.replace('+', ' ');
            value.replace('+', ' ');
        }
        out.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                    QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return out;
}

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 422:
        return "Unprocessable Entity";
    case 500:
        return "Internal Server Error";
    // Codes not listed, such as 415 and 503, still go out with their number and this general
    // phrase.
    default:
        return "Status";
    }
}

} // namespace

// Ignores case and returns the first match, or an empty array when the header is absent.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QList<QPair<QString, QString>> HttpRequest::queryItems() const
{
    // Reads the raw target instead of the parsed query, so that "+" can be told from %2B.
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QList<QPair<QString, QString>>{} : decodePairs(target.mid(q + 1), true);
}

QList<QPair<QString, QString>> HttpRequest::formFields() const
{
    return decodePairs(body, true);
}

// The first field of that name wins. No value means the field was not sent, unlike a field sent
// empty.
std::optional<QString> HttpRequest::formField(const QString &name) const
{
    for (const auto &f : formFields()) {
        if (f.first == name)
            return f.second;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(const QByteArray &body, int status)
{
    return text(body, "application/json", status);
}

HttpResponse HttpResponse::text(const QByteArray &body, const QByteArray &contentType, int status)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    if (!contentType.isEmpty())
        r.headers.append({"Content-Type", contentType});
    return r;
}

HttpResponse HttpResponse::silence()
{
    HttpResponse r;
    r.never = true;
    return r;
}

HttpResponse &HttpResponse::withHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

FakeHttpServer::FakeHttpServer(QObject *parent, quint16 port)
    : QObject(parent)
    , m_server(std::make_unique<QTcpServer>())
{
    listen(port);
}

FakeHttpServer::FakeHttpServer(const QSslConfiguration &tls, QObject *parent)
    : QObject(parent)
    , m_tls(true)
{
    // Held by its own type until the TLS settings are in; the member knows it only as a
    // QTcpServer.
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    m_server = std::move(server);
    listen(0);
}

void FakeHttpServer::listen(quint16 port)
{
    // Sockets are taken once they are ready (for TLS: after the handshake).
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &FakeHttpServer::onNewConnection);
    // A failure to listen ends the program, so a constructed server has a port.
    if (!m_server->listen(QHostAddress::LocalHost, port))
        qFatal("fake server cannot listen: %s", qPrintable(m_server->errorString()));
    // Remembered here so that port() and baseUrl() still give the old address after shutdown(),
    // when the closed server no longer knows it.
    m_port = m_server->serverPort();
}

FakeHttpServer::~FakeHttpServer()
{
    shutdown();
}

void FakeHttpServer::route(const QByteArray &method, const QString &path, Handler handler)
{
    // The key is the method, a space and the path, such as "GET /event". Registering the same pair
    // again replaces the handler.
    m_routes.insert(method + ' ' + path.toUtf8(), std::move(handler));
}

void FakeHttpServer::fallback(Handler handler)
{
    m_fallback = std::move(handler);
}

quint16 FakeHttpServer::port() const
{
    return m_port;
}

QString FakeHttpServer::baseUrl() const
{
    if (m_tls)
        return QStringLiteral("https://localhost:%1").arg(port());
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QUrl FakeHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl(baseUrl() + pathAndQuery);
}

QList<HttpRequest> FakeHttpServer::requestsTo(const QString &path) const
{
    QList<HttpRequest> out;
    for (const auto &r : m_requests) {
        // Compares the decoded path without the query.
        if (r.path == path)
            out << r;
    }
    return out;
}

void FakeHttpServer::shutdown()
{
    m_server->close();
    // The keys are copied and the map emptied first, so a read loop that is still running finds
    // its socket gone and stops.
    const auto sockets = m_buffers.keys();
    m_buffers.clear();
    for (QTcpSocket *s : sockets) {
        // Must precede abort(), which would otherwise emit disconnected into the handler set up in
        // onNewConnection().
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
}

void FakeHttpServer::onNewConnection()
{
    // Several connections may be waiting for one signal.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        return;
    it->append(socket->readAll());
    for (;;) {
        // A handler may have shut the server down.
        if (!m_buffers.contains(socket))
            return;
        // Looked up again in each round, because a handler may have changed the map and left an
        // older reference dangling.
        QByteArray &buffer = m_buffers[socket];
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        // The headers are not complete yet; the bytes stay in the buffer until the next readyRead.
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        HttpRequest request;
        // value() gives an empty part instead of failing when the request line is too short.
        // Trimming removes the "\r" left by splitting at "\n".
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // The 4 is the blank line after the headers: with end at 50 and a Content-Length of 10, 64
        // bytes are needed. With fewer, the whole request is parsed again when more arrive.
        if (buffer.size() < end + 4 + contentLength)
            return;
        request.body = buffer.mid(end + 4, contentLength);
        // Taken out before the handler runs, so what remains is the start of the next request on
        // the same connection, which the loop then handles.
        buffer.remove(0, end + 4 + contentLength);

        const qsizetype q = request.target.indexOf('?');
        const QByteArray rawPath = q < 0 ? request.target : request.target.left(q);
        request.path = QString::fromUtf8(QByteArray::fromPercentEncoding(rawPath));
        if (q >= 0)
            request.query = QUrlQuery(QString::fromUtf8(request.target.mid(q + 1)));
        // Recorded before it is answered, so requests met with silence or a delay can be seen as
        // well.
        m_requests.append(request);
        answer(socket, request);
    }
}

void FakeHttpServer::answer(QTcpSocket *socket, const HttpRequest &request)
{
    HttpResponse response;
    // The method is part of the key, so a HEAD request does not reach a GET route.
    const QByteArray routeKey = request.method + ' ' + request.path.toUtf8();
    if (const auto it = m_routes.constFind(routeKey); it != m_routes.constEnd())
        response = (*it)(request);
    else if (m_fallback)
        response = m_fallback(request);
    else
        response = HttpResponse::json(R"({"message":"Not Found"})", 404);

    // The connection stays open, so the client waits until its own time limit.
    if (response.never)
        return;
    const bool head = request.method == "HEAD";
    if (response.delayMs > 0) {
        // The client may hang up during the delay and the socket be deleted; the guard is then
        // null and nothing is written. With this object as context, the timer does not fire once
        // the server is destroyed.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(response.delayMs, this, [guard, response, head]() {
            if (guard)
                write(guard, response, head);
        });
        return;
    }
    write(socket, response, head);
}

void FakeHttpServer::write(QTcpSocket *socket, const HttpResponse &response, bool head)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    for (const auto &h : response.headers)
        out += h.first + ": " + h.second + "\r\n";
    // The length tells the client where the body ends, as the connection is not closed after an
    // answer. For HEAD it still gives the size of the body that is left out.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    if (!head)
        out += response.body;
    socket->write(out);
}

} // namespace halvex::fakes
