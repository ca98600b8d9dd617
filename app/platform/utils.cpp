#include "platform/utils.h"

#include "platform/worker_pool.h"

#include <QBuffer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

#include <stdexcept>

namespace halvex {

bool isSafePathComponent(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QChar(0))
            return false;
    }
    return true;
}

bool isWebUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

static bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool isSecureOrLoopbackUrl(const QUrl &url)
{
    if (!isWebUrl(url))
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || isLoopbackHost(url.host());
}

namespace {

OnceOnWorkerPool &secureRequestPreparation()
{
    // Qt's own locks guard what it loads.
    static OnceOnWorkerPool preparation([] {
        if (QSslSocket::supportsSsl())
            (void)QSslConfiguration::defaultConfiguration();
    });
    return preparation;
}

} // namespace

QCoro::Task<void> secureRequestsReady(const QUrl &url)
{
    if (url.scheme() != QLatin1String("https"))
        co_return;
    QCoro::Task<void> done = secureRequestPreparation().done();
    co_await std::move(done);
}

QNetworkRequest makeNetworkRequest(const QUrl &url, int timeoutMs, bool requireSecure)
{
    if (!isWebUrl(url))
        throw std::invalid_argument("Not a web address: " + url.toDisplayString().toStdString());
    if (requireSecure && !isSecureOrLoopbackUrl(url))
        throw std::invalid_argument("Address must use HTTPS: " + url.toDisplayString().toStdString());
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

std::optional<QByteArray> HttpAnswer::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return std::nullopt;
}

QCoro::Task<HttpAnswer> sendRequest(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                    QByteArray body)
{
    // The scheme was checked when the request was made; check again in case it was made elsewhere.
    if (!isWebUrl(request.url()))
        throw NetworkFailure("Not a web address");
    QCoro::Task<void> ready = secureRequestsReady(request.url());
    co_await std::move(ready);
    QNetworkReply *raw = nullptr;
    if (verb == "GET")
        raw = network.get(request);
    else if (verb == "HEAD")
        raw = network.head(request);
    else if (verb == "POST")
        raw = network.post(request, body);
    else
        raw = network.sendCustomRequest(request, verb, body);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(raw, [](QNetworkReply *r) { r->deleteLater(); });
    co_await qCoro(reply.get()).waitForFinished();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (reply->error() == QNetworkReply::OperationCanceledError)
            throw NetworkFailure("Request timed out");
        throw NetworkFailure(reply->errorString().toStdString());
    }
    HttpAnswer answer;
    answer.status = status.toInt();
    answer.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs())
        answer.headers.append(qMakePair(pair.first, pair.second));
    co_return answer;
}

} // namespace halvex
