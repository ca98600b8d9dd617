#pragma once

// The network diagnostics: the connection label of a device, the time format, the error
// state of discovery and the plain-text report that support asks for.

#include "models/device.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace halvex {

// What the report reads from the devices controller at the moment of copying.
struct DiscoveryDiagnostics {
    std::optional<QDateTime> lastSuccessfulDiscovery;
    int mdnsAttempts = 0;
    int consecutiveFailures = 0;
    std::optional<QString> lastError;
    QList<NetworkInterfaceInfo> interfaces;
    QList<Device> devices;
};

// "USB" for a USB device, else "Ethernet" when link-local and "Wi-Fi" when not.
[[nodiscard]] QString deviceConnectionLabel(const Device &device);

// "yyyy-MM-dd HH:mm:ss" in local time.
[[nodiscard]] QString formatDiagnosticsTime(const QDateTime &time);

// A last error is set and at least one cycle in a row failed.
[[nodiscard]] bool isDiscoveryErrorState(const DiscoveryDiagnostics &state);

// This computer's platform line after "Platform: ": the system's identifier and version.
[[nodiscard]] QString diagnosticsPlatform();

// The report, every line ending with a line feed.
[[nodiscard]] QString buildDiagnosticsReport(const DiscoveryDiagnostics &state, const QDateTime &now,
                                             const QString &platform);

} // namespace halvex
