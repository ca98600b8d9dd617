#pragma once

// One HTTP request whose whole answer, body included, must arrive within a time limit (not
// an inactivity limit) and must not exceed a size. The polls of photo sources and devices
// use it: a peer that trickles or floods cannot hold or fill the station.

#include "platform/utils.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <stdexcept>

class QNetworkAccessManager;

namespace halvex {

// The peer is not there: refused, dropped, unreachable or unknown host.
class ConnectionFailure : public NetworkFailure
{
public:
    using NetworkFailure::NetworkFailure;
};

// The whole answer did not arrive in time; what() is the caller's time-out text.
class FetchTimeout : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct FetchLimits {
    std::chrono::milliseconds total{10'000};
    qint64 maxBytes = 32LL * 1024 * 1024;
    QString timeoutText = QStringLiteral("Request timed out");
};

// Sends the request ("GET" or "POST") and answers the HTTP answer of any status. Throws
// FetchTimeout, ConnectionFailure (the peer is not there) or NetworkFailure (any other
// failure, an answer over the size limit included). The manager is shared so that an
// owner that goes away meanwhile does not take the reply with it.
QCoro::Task<HttpAnswer> fetchBounded(std::shared_ptr<QNetworkAccessManager> network, QNetworkRequest request,
                                     QByteArray verb, QByteArray body, FetchLimits limits);

} // namespace halvex
