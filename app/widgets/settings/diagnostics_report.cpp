/*
 * Turns a snapshot of network discovery into plain text, along with the wording rules that text
 * needs. buildDiagnosticsReport() writes status, interfaces and devices in that order, using
 * formatDiagnosticsTime() and deviceConnectionLabel(). It takes the current time and the platform
 * text as arguments instead of reading them, so its caller decides both; diagnosticsPlatform() can
 * supply the second.
 */
#include "widgets/settings/diagnostics_report.h"

#include <QSysInfo>

namespace halvex {

QString deviceConnectionLabel(const Device &device)
{
    if (device.connection == DeviceConnection::usb)
        return QStringLiteral("USB");
    return device.isLinkLocal ? QStringLiteral("Ethernet") : QStringLiteral("Wi-Fi");
}

QString formatDiagnosticsTime(const QDateTime &time)
{
    // A UTC time is shifted first: 12:00:00 UTC reads 14:00:00 where local time is two hours
    // ahead.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool isDiscoveryErrorState(const DiscoveryDiagnostics &state)
{
    // An error text left over with 0 consecutive failures is not an error state, and neither are
    // failures without a text.
    return state.lastError.has_value() && state.consecutiveFailures > 0;
}

QString diagnosticsPlatform()
{
    return QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::prettyProductName() + QLatin1Char(' ') +
           QSysInfo::kernelVersion();
}

QString buildDiagnosticsReport(const DiscoveryDiagnostics &state, const QDateTime &now, const QString &platform)
{
    QString out;
    // Each call adds one line and its line feed, so line({}) makes the blank line between
    // sections.
    auto line = [&out](const QString &text) { out += text + QLatin1Char('\n'); };
    line(QStringLiteral("=== Pellora Halvex Network Diagnostics ==="));
    line(QStringLiteral("Generated: ") + formatDiagnosticsTime(now));
    line(QStringLiteral("Platform: ") + platform);
    line({});
    line(QStringLiteral("--- Discovery Status ---"));
    line(QStringLiteral("Last Discovery: ") +
         (state.lastSuccessfulDiscovery ? formatDiagnosticsTime(*state.lastSuccessfulDiscovery)
                                        : QStringLiteral("Not yet run")));
    line(QStringLiteral("Discovery Attempts: ") + QString::number(state.mdnsAttempts));
    line(QStringLiteral("Consecutive Failures: ") + QString::number(state.consecutiveFailures));
    if (state.lastError)
        line(QStringLiteral("Last Error: ") + *state.lastError);
    line({});
    line(QStringLiteral("--- Network Interfaces ---"));
    // An interface without addresses still gets its heading line, and an empty list leaves just
    // the section title.
    for (const auto &iface : state.interfaces) {
        line(iface.name + QStringLiteral(" (") + iface.type + QLatin1Char(')') +
             (iface.isLinkLocal ? QStringLiteral(" [Link-Local]") : QString()));
        for (const QString &address : iface.addresses)
            line(QStringLiteral("  - ") + address);
    }
    line({});
    line(QStringLiteral("--- Connected Devices ---"));
    for (const auto &device : state.devices) {
        line(device.name + QStringLiteral(" (") + deviceConnectionLabel(device) + QLatin1Char(')'));
        line(QStringLiteral("  - Host: ") + device.host + QLatin1Char(':') + QString::number(device.port));
    }
    return out;
}

} // namespace halvex
