#pragma once

// Small shared helpers.

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace halvex {

// Whether a name that came from outside (an event code, a file name) can be used as one
// path component: not empty, not "." or "..", no "/", "\" or NUL. Such a name never
// leads out of the folder it is joined to.
[[nodiscard]] bool isSafePathComponent(const QString &name);

// Whether the address may be fetched at all: only http and https (the network client
// would also serve file: and qrc:).
[[nodiscard]] bool isWebUrl(const QUrl &url);

// Whether the address is fit for traffic that must be protected: https, or plain http
// to a loopback host (how a local test peer is reached).
[[nodiscard]] bool isSecureOrLoopbackUrl(const QUrl &url);

// A request with a transfer time limit and no redirect to another origin (so a bearer
// token never follows a redirect elsewhere). Throws std::invalid_argument when the
// address is not a web address, or, with requireSecure, not secure by the rule above.
[[nodiscard]] QNetworkRequest makeNetworkRequest(const QUrl &url, int timeoutMs, bool requireSecure);

// What the first secure request needs loaded (Qt's TLS back-end, OpenSSL and its
// configuration) takes the time of many frames: it is loaded once, on the worker pool, when
// the first secure request is made. secureRequestsReady answers, for a secure address, once
// it is done (at once for any other), and every request is sent only after it. A station
// that makes no secure request never loads it.
QCoro::Task<void> secureRequestsReady(const QUrl &url);

// No HTTP answer arrived (no connection, time-out, TLS failure); what() is the client's text.
class NetworkFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An HTTP answer of any status.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    // The first header of that name (case-insensitive), or nothing.
    [[nodiscard]] std::optional<QByteArray> header(const QByteArray &name) const;
};

// Sends the request ("GET", "POST", "HEAD") and answers whatever HTTP answer came; throws
// NetworkFailure when none did.
QCoro::Task<HttpAnswer> sendRequest(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                    QByteArray body = {});

} // namespace halvex
