#pragma once

// The rules of the manual device dialog: what counts as a device address, how host and
// port are read from it, the device the dialog answers, and the addresses it suggests
// when the computer sits on a link-local network.

#include "models/device.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace halvex {

inline constexpr int defaultDevicePort = 6000;

// Reads an integer the lenient way the dialog always has: white space around it, a leading
// sign and a "0x" hexadecimal prefix are accepted. Nothing when the text is no integer.
[[nodiscard]] std::optional<qint64> parseLenientInt(const QString &text);

// The first failing rule's text, or nothing for a usable address ("192.168.1.100" or
// "192.168.1.100:6000"; text after a second colon is not looked at).
[[nodiscard]] std::optional<QString> validateDeviceAddress(const QString &text);

// Host (exactly as typed) and port (6000 when none or unreadable) of a validated address.
[[nodiscard]] std::pair<QString, int> parseDeviceAddress(const QString &text);

// The device the dialog adds for a host and port: kept through discovery, wireless.
[[nodiscard]] Device manualDevice(const QString &host, int port);

// One suggestion per "169.254." address of the link-local interfaces, in order: its first
// three pieces and ".1". Duplicates stay.
[[nodiscard]] QStringList linkLocalSuggestions(const QList<NetworkInterfaceInfo> &interfaces);

} // namespace halvex
