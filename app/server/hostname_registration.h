#pragma once

// Has the host program answer the computer's local host name (label + ".local") with its
// IPv4 address, over the channel "com.pelloralive/mdns_hostname". Every operation fails
// softly: losing the host name must never stop the web server or its announcements.

#include <QHostAddress>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace halvex {

// One network interface and its addresses, in the order the system lists them.
struct InterfaceAddresses {
    QString name;
    QList<QHostAddress> addresses;
};

// The interfaces that are up with their IPv4 addresses. Replaceable, so tests never depend
// on (or reach) the machine's real networks.
using InterfaceLister = std::function<QList<InterfaceAddresses>()>;
[[nodiscard]] QList<InterfaceAddresses> systemIPv4Interfaces();
void setInterfaceLister(InterfaceLister lister);  // empty: the system's list again
[[nodiscard]] QList<InterfaceAddresses> listIPv4Interfaces();

class MDNSHostname
{
public:
    static inline const QString channelName = QStringLiteral("com.pelloralive/mdns_hostname");

    // Asks the host to answer hostname + ".local" with the address; the host's boolean reply,
    // false for an empty reply or any failure.
    static QCoro::Task<bool> registerHostname(QString hostname, QString ipAddress);
    // Asks the host to withdraw the name; never fails.
    static QCoro::Task<void> unregisterHostname();
    // The first IPv4 address that is neither loopback nor link-local (169.254.x.x), or none.
    static QCoro::Task<std::optional<QString>> getPrimaryIPv4();
    // The same choice over a given interface list.
    [[nodiscard]] static std::optional<QString> primaryIPv4(const QList<InterfaceAddresses> &interfaces);
};

} // namespace halvex
