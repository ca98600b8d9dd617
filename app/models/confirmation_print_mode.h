#pragma once

// When the print controller sends a test page to a printer that tracking selected or saw
// come back. Stored by name in setting "confirmationPrintMode".

#include <QObject>
#include <QString>

#include <optional>

namespace halvex {
namespace ConfirmationPrintModes {
Q_NAMESPACE

enum class ConfirmationPrintMode {
    everyReconnect,  // on every trigger, at most one attempt per printer a minute
    firstOnly,       // until the first page that reached the printer in this run
    off,             // never
};
Q_ENUM_NS(ConfirmationPrintMode)

} // namespace ConfirmationPrintModes

using ConfirmationPrintModes::ConfirmationPrintMode;

// "everyReconnect", "firstOnly", "off".
[[nodiscard]] QString nameOf(ConfirmationPrintMode mode);
// "ConfirmationPrintMode.firstOnly".
[[nodiscard]] QString toString(ConfirmationPrintMode mode);
// The value with exactly that name, none otherwise.
[[nodiscard]] std::optional<ConfirmationPrintMode> confirmationPrintModeFromName(const QString &name);

} // namespace halvex
