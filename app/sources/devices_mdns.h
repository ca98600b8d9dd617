#pragma once

// The mDNS query client of device discovery: PTR answers for a service type, the SRV
// answers of one service instance and the address (A) answer of a host name. The product's
// client talks to the Avahi daemon through its client library, whose poll is served by the
// Qt event loop (no second loop thread).

#include "models/device.h"

#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace halvex {

// One service instance found by a PTR lookup.
struct PtrAnswer {
    QString instance;  // "studio-cam"
    QString type;      // "_http._tcp"
    QString domain;    // "local"

    // "studio-cam._http._tcp.local"
    [[nodiscard]] QString domainName() const;
};

class MdnsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class MdnsQueryClient
{
public:
    virtual ~MdnsQueryClient() = default;

    // Throws MdnsError when no mDNS service can be reached.
    virtual void start() = 0;
    // The instances of the service type ("_http._tcp") in arrival order; the answers end
    // `window` after the question, or after `silence` without a new one (timedOut set then).
    virtual QCoro::Task<QList<PtrAnswer>> lookupPtr(QString serviceType, std::chrono::milliseconds window,
                                                    std::chrono::milliseconds silence, bool *timedOut) = 0;
    // The SRV answers of one instance; they end after `silence` without a new one.
    virtual QCoro::Task<QList<SrvResource>> lookupSrv(PtrAnswer instance, std::chrono::milliseconds silence) = 0;
    // The first IPv4 address answer of the host name; throws MdnsError when none comes in time.
    virtual QCoro::Task<AddressResource> lookupAddress(QString hostName, std::chrono::milliseconds limit) = 0;
    virtual void stop() = 0;
};

// The client on the Avahi daemon.
[[nodiscard]] std::unique_ptr<MdnsQueryClient> makeAvahiQueryClient();

} // namespace halvex
