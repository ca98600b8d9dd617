#include "platform/bounded_fetch.h"
#include "platform/utils.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

namespace halvex {

namespace {

bool isConnectionError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

} // namespace

QCoro::Task<HttpAnswer> fetchBounded(std::shared_ptr<QNetworkAccessManager> network, QNetworkRequest request,
                                     QByteArray verb, QByteArray body, FetchLimits limits)
{
    if (!isWebUrl(request.url()))
        throw NetworkFailure("Not a web address");
    // The total limit below replaces any inactivity limit of the request.
    request.setTransferTimeout(0);
    QCoro::Task<void> ready = secureRequestsReady(request.url());
    co_await std::move(ready);
    QNetworkReply *raw = verb == "POST" ? network->post(request, body) : network->get(request);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(raw, [](QNetworkReply *r) {
        r->disconnect();
        r->abort();
        r->deleteLater();
    });
    QPointer<QNetworkReply> guard(raw);

    bool timedOut = false;
    bool tooLarge = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, raw, [&timedOut, guard]() {
        timedOut = true;
        if (guard)
            guard->abort();
    });
    const qint64 maxBytes = limits.maxBytes;
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [&tooLarge, guard, maxBytes](qint64 received, qint64 total) {
        if (received > maxBytes || total > maxBytes) {
            tooLarge = true;
            if (guard)
                guard->abort();
        }
    });
    deadline.start(limits.total);
    if (!raw->isFinished())
        co_await qCoro(raw).waitForFinished();
    deadline.stop();

    if (timedOut)
        throw FetchTimeout(limits.timeoutText.toStdString());
    if (tooLarge)
        throw NetworkFailure("The answer is larger than " + std::to_string(maxBytes) + " bytes");
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (isConnectionError(raw->error()))
            throw ConnectionFailure(raw->errorString().toStdString());
        throw NetworkFailure(raw->errorString().toStdString());
    }
    HttpAnswer answer;
    answer.status = status.toInt();
    answer.body = raw->readAll();
    for (const auto &pair : raw->rawHeaderPairs())
        answer.headers.append(qMakePair(pair.first, pair.second));
    co_return answer;
}

} // namespace halvex
