/*
 * Maps the confirmation print modes to their stored names and back, with nameOf() as the single
 * source of the spelling.
 */
#include "models/confirmation_print_mode.h"

namespace halvex {

QString nameOf(ConfirmationPrintMode mode)
{
    switch (mode) {
    case ConfirmationPrintMode::everyReconnect: return QStringLiteral("everyReconnect");
    case ConfirmationPrintMode::firstOnly: return QStringLiteral("firstOnly");
    case ConfirmationPrintMode::off: return QStringLiteral("off");
    }
    // Reached only by a number cast to the enum that matches no mode, which is undefined
    // behaviour, so texts must go through confirmationPrintModeFromName().
    Q_UNREACHABLE();
    return {};
}

QString toString(ConfirmationPrintMode mode)
{
    return QStringLiteral("ConfirmationPrintMode.") + nameOf(mode);
}

std::optional<ConfirmationPrintMode> confirmationPrintModeFromName(const QString &name)
{
    // A mode missing from this list could be written by name but not read back.
    for (auto mode : {ConfirmationPrintMode::everyReconnect, ConfirmationPrintMode::firstOnly,
                      ConfirmationPrintMode::off}) {
        if (nameOf(mode) == name)
            return mode;
    }
    return std::nullopt;
}

} // namespace halvex
