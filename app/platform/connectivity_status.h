#pragma once

// Whether the cloud service can be reached, as the app bar shows it. Never stored or sent.

#include <QObject>
#include <QString>

namespace halvex {
namespace ConnectivityEnums {
Q_NAMESPACE

enum class ConnectivityStatus { unknown, noNetwork, noServer, online, noInternet };
Q_ENUM_NS(ConnectivityStatus)

// The value's name: "noServer".
[[nodiscard]] inline QString nameOf(ConnectivityStatus status)
{
    switch (status) {
    case ConnectivityStatus::unknown: return QStringLiteral("unknown");
    case ConnectivityStatus::noNetwork: return QStringLiteral("noNetwork");
    case ConnectivityStatus::noServer: return QStringLiteral("noServer");
    case ConnectivityStatus::online: return QStringLiteral("online");
    case ConnectivityStatus::noInternet: return QStringLiteral("noInternet");
    }
    return QStringLiteral("unknown");
}

// "ConnectivityStatus.online"
[[nodiscard]] inline QString toString(ConnectivityStatus status)
{
    return QStringLiteral("ConnectivityStatus.") + nameOf(status);
}

} // namespace ConnectivityEnums

using ConnectivityEnums::ConnectivityStatus;
using ConnectivityEnums::nameOf;
using ConnectivityEnums::toString;

} // namespace halvex
