#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (a free port) for tests: requests are answered by
// route handlers and recorded. Keep-alive, Content-Length bodies; answers can be held back
// for a while or forever (to test time limits).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

namespace halvex::fakes {

struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent: path and query, still encoded
    QString path;       // decoded path
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    // The query items in the order sent, decoded as a web server does ("+" is a space).
    [[nodiscard]] QList<QPair<QString, QString>> queryItems() const;
    // The decoded fields of an application/x-www-form-urlencoded body, in order.
    [[nodiscard]] QList<QPair<QString, QString>> formFields() const;
    [[nodiscard]] std::optional<QString> formField(const QString &name) const;
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;       // wait this long before answering
    bool never = false;    // accept and never answer

    static HttpResponse json(const QByteArray &body, int status = 200);
    static HttpResponse text(const QByteArray &body, const QByteArray &contentType, int status = 200);
    // Accepts the request and never answers.
    static HttpResponse silence();
    HttpResponse &withHeader(const QByteArray &name, const QByteArray &value);
};

class FakeHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    // port 0 picks a free port; a given port is taken again after shutdown() (a peer coming back).
    explicit FakeHttpServer(QObject *parent = nullptr, quint16 port = 0);
    // An HTTPS server with that certificate and key (a peer reached by https://).
    explicit FakeHttpServer(const QSslConfiguration &tls, QObject *parent = nullptr);
    ~FakeHttpServer() override;

    // Answers requests for exactly this method and decoded path.
    void route(const QByteArray &method, const QString &path, Handler handler);
    // Answers every request no route takes (404 without it).
    void fallback(Handler handler);

    [[nodiscard]] quint16 port() const;
    // "http://127.0.0.1:<port>" ("https://localhost:<port>" with TLS)
    [[nodiscard]] QString baseUrl() const;
    [[nodiscard]] QUrl url(const QString &pathAndQuery) const;

    [[nodiscard]] const QList<HttpRequest> &requests() const { return m_requests; }
    [[nodiscard]] QList<HttpRequest> requestsTo(const QString &path) const;
    void clearRequests() { m_requests.clear(); }

    // Stops listening and drops every connection (a peer that went away).
    void shutdown();

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const HttpRequest &request);
    static void write(QTcpSocket *socket, const HttpResponse &response, bool head);

    void listen(quint16 port);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    quint16 m_port = 0;
    QHash<QByteArray, Handler> m_routes;
    Handler m_fallback;
    QList<HttpRequest> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace halvex::fakes
