/*
 * Picks the IPv4 address to announce and asks the host program, over a method channel, to answer
 * or withdraw the host name. The address comes from an interface list that is either the system's
 * or that of a replacement function. Errors from the channel or the listing are caught and turned
 * into false, no address or a plain return, so callers check results and need no handlers for
 * them.
 */
#include "server/hostname_registration.h"

#include "platform/log.h"
#include "platform/method_channel.h"

#include <QNetworkInterface>
#include <QVariantMap>

namespace halvex {
namespace {

// Empty until setInterfaceLister fills it; returning a reference lets that function replace the
// stored one in place.
InterfaceLister &lister()
{
    static InterfaceLister current;
    return current;
}

} // namespace

// Loopback and link-local addresses stay in the list, since primaryIPv4 leaves them out. An
// interface without any IPv4 address is dropped.
QList<InterfaceAddresses> systemIPv4Interfaces()
{
    QList<InterfaceAddresses> result;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        if (!iface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        InterfaceAddresses entry{iface.name(), {}};
        for (const QNetworkAddressEntry &address : iface.addressEntries())
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.addresses.append(address.ip());
        if (!entry.addresses.isEmpty())
            result.append(entry);
    }
    return result;
}

void setInterfaceLister(InterfaceLister newLister)
{
    lister() = std::move(newLister);
}

QList<InterfaceAddresses> listIPv4Interfaces()
{
    return lister() ? lister()() : systemIPv4Interfaces();
}

// The order of the list decides. Given lo with a loopback address, eth0 with one that starts with
// 169.254. and wlan0 with an ordinary one, the result is wlan0's. The protocol is checked again
// because a replaced lister may return other kinds.
std::optional<QString> MDNSHostname::primaryIPv4(const QList<InterfaceAddresses> &interfaces)
{
    for (const InterfaceAddresses &iface : interfaces) {
        for (const QHostAddress &address : iface.addresses) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
                continue;
            const QString text = address.toString();
            if (text.startsWith(QStringLiteral("169.254.")))
                continue;
            return text;
        }
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> MDNSHostname::getPrimaryIPv4()
{
    try {
        co_return primaryIPv4(listIPv4Interfaces());
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("Failed to get primary IPv4 address: ") + QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
}

QCoro::Task<bool> MDNSHostname::registerHostname(QString hostname, QString ipAddress)
{
    try {
        // The channel and the arguments are locals of the coroutine, so they live until the reply
        // has come.
        const MethodChannel channel(channelName);
        QVariantMap arguments;
        arguments.insert(QStringLiteral("hostname"), hostname);
        arguments.insert(QStringLiteral("ipAddress"), ipAddress);
        const QString method = QStringLiteral("register");
        const QVariant reply = co_await channel.invokeMethod(method, arguments);
        co_return reply.isValid() && !reply.isNull() && reply.toBool();
    } catch (const PlatformException &e) {
        // The handlers here only log and then fall through to the false at the end.
        log::debug(QStringLiteral("mDNS hostname registration failed: ") + e.message());
    } catch (const MissingPluginException &) {
        log::debug(QStringLiteral("mDNS hostname registration not available on this platform"));
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("mDNS hostname registration error: ") + QString::fromUtf8(e.what()));
    }
    co_return false;
}

QCoro::Task<void> MDNSHostname::unregisterHostname()
{
    try {
        const MethodChannel channel(channelName);
        const QString method = QStringLiteral("unregister");
        co_await channel.invokeMethod(method);
    } catch (const MissingPluginException &) {
        // A host without the plug-in has nothing to withdraw.
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("mDNS hostname unregister error: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace halvex
