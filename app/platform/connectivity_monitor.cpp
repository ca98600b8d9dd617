#include "platform/connectivity_monitor.h"

#include "platform/async.h"
#include "platform/log.h"

#include <QNetworkInterface>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex {

namespace {

QList<ConnectionType> readInterfaces()
{
    QList<ConnectionType> types;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning)
            || (flags & QNetworkInterface::IsLoopBack) || iface.addressEntries().isEmpty())
            continue;
        ConnectionType type = ConnectionType::other;
        switch (iface.type()) {
        case QNetworkInterface::Ethernet: type = ConnectionType::ethernet; break;
        case QNetworkInterface::Wifi: type = ConnectionType::wifi; break;
        case QNetworkInterface::Phonet:
        case QNetworkInterface::Ieee80216: type = ConnectionType::mobile; break;
        default: break;
        }
        if (!types.contains(type))
            types << type;
    }
    return types;
}

} // namespace

InterfaceConnectionSource::InterfaceConnectionSource(QObject *parent, std::chrono::milliseconds period)
    : ConnectionTypeSource(parent)
    , m_last(readInterfaces())
{
    // A change often comes as a burst of messages (the link, then each address): one read
    // after the burst.
    m_timer.setSingleShot(true);
    m_timer.setInterval(std::chrono::milliseconds(200));
    connect(&m_timer, &QTimer::timeout, this, &InterfaceConnectionSource::readAgain);
    if (watchKernelChanges())
        return;
    m_timer.setSingleShot(false);
    m_timer.setInterval(period);
    m_timer.start();
}

InterfaceConnectionSource::~InterfaceConnectionSource()
{
    if (m_changes >= 0)
        ::close(m_changes);
}

bool InterfaceConnectionSource::watchKernelChanges()
{
    m_changes = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_changes < 0)
        return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(m_changes, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(m_changes);
        m_changes = -1;
        return false;
    }
    m_notifier = new QSocketNotifier(m_changes, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InterfaceConnectionSource::drainChanges);
    return true;
}

void InterfaceConnectionSource::drainChanges()
{
    char buffer[8192];
    while (::recv(m_changes, buffer, sizeof(buffer), 0) > 0) {
    }
    if (!m_timer.isActive())
        m_timer.start();
}

void InterfaceConnectionSource::readAgain()
{
    const auto now = readInterfaces();
    if (now != m_last) {
        m_last = now;
        Q_EMIT changed(now);
    }
}

QList<ConnectionType> InterfaceConnectionSource::current() const
{
    return readInterfaces();
}

ConnectivityMonitor::ConnectivityMonitor(std::unique_ptr<ConnectionTypeSource> source, ApiUrl apiUrl, Options options,
                                         QObject *parent)
    : QObject(parent)
    , m_source(std::move(source))
    , m_apiUrl(std::move(apiUrl))
    , m_options(options)
{
    onChange(m_status, this, [this] { Q_EMIT statusChanged(); });
    // Only a list that differs from the one before causes a computation.
    connect(m_source.get(), &ConnectionTypeSource::changed, this, [this](const QList<ConnectionType> &types) {
        if (m_haveLast && types == m_lastTypes)
            return;
        m_haveLast = true;
        m_lastTypes = types;
        startDetached(check(types), QStringLiteral("[connectivity] "));
    });
    m_timer.setInterval(m_options.period);
    connect(&m_timer, &QTimer::timeout, this, [this] { startDetached(check(m_source->current()), QStringLiteral("[connectivity] ")); });
    m_timer.start();
    startDetached(check(m_source->current()), QStringLiteral("[connectivity] "));
}

PendingOperation *ConnectivityMonitor::recheck()
{
    return PendingOperation::start(this, check(m_source->current()));
}

QCoro::Task<void> ConnectivityMonitor::check(QList<ConnectionType> types)
{
    QPointer<ConnectivityMonitor> self(this);
    const auto result = co_await getConnectivityStatus(std::move(types), m_apiUrl, m_network, m_options.requestTimeout);
    // Checks may overlap; the status ends with the answer that arrives last.
    if (self)
        m_status.set(result);
}

QCoro::Task<ConnectivityStatus> ConnectivityMonitor::getConnectivityStatus(QList<ConnectionType> types, ApiUrl apiUrl,
                                                                           QNetworkAccessManager &network,
                                                                           std::chrono::milliseconds timeout)
{
    const bool connected = types.contains(ConnectionType::ethernet) || types.contains(ConnectionType::wifi)
        || types.contains(ConnectionType::mobile);
    if (!connected)
        co_return ConnectivityStatus::noNetwork;
    const std::optional<QString> base = apiUrl ? apiUrl() : std::nullopt;
    if (!base || base->isEmpty())
        co_return ConnectivityStatus::noServer;
    const QUrl url(*base);
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        log::debug(QStringLiteral("[connectivity] not an http(s) address: %1").arg(*base));
        co_return ConnectivityStatus::noInternet;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(int(timeout.count()));
    // The coroutine resumes inside the reply's finished() emission: delete it later, not here.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(co_await network.head(request),
                                                                    [](QNetworkReply *r) { r->deleteLater(); });
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        log::info(reply->errorString());
        co_return ConnectivityStatus::noInternet;
    }
    co_return status.toInt() == 200 ? ConnectivityStatus::online : ConnectivityStatus::noServer;
}

} // namespace halvex
