#pragma once

// The print controller's settings in store "settings": each key and each default written
// once, for the controller's signals, its start-up read and its write-backs.

#include "models/confirmation_print_mode.h"
#include "models/kiosk_photo_source.h"

#include <QString>

namespace halvex::printSettings {

inline const QString store = QStringLiteral("settings");

inline const QString selectedPrinterKey = QStringLiteral("selectedPrinter");
inline const QString autoprintKey = QStringLiteral("autoprint");
inline const QString debugModeKey = QStringLiteral("debugMode");
inline const QString defaultMarginsKey = QStringLiteral("defaultMargins");
inline const QString defaultMarginsVersionKey = QStringLiteral("defaultMarginsVersion");
inline const QString quickStartSeenKey = QStringLiteral("quickStartSeen");
inline const QString confirmationPrintModeKey = QStringLiteral("confirmationPrintMode");
// Only an earlier installation's leftover (the PIN as text): carried over into the digest.
inline const QString kioskPinKey = QStringLiteral("kioskPin");
// What the kiosk's exit check needs: a PinDigest object, never the PIN itself.
inline const QString kioskPinDigestKey = QStringLiteral("kioskPinDigest");
inline const QString kioskPhotoSourceKey = QStringLiteral("kioskPhotoSource");
inline const QString kioskSelectedEventcodeKey = QStringLiteral("kioskSelectedEventcode");
inline const QString kioskIdleVideoPathKey = QStringLiteral("kioskIdleVideoPath");
inline const QString kioskSlideshowIntervalKey = QStringLiteral("kioskSlideshowInterval");
inline const QString kioskInactivityTimeoutKey = QStringLiteral("kioskInactivityTimeout");
inline const QString kioskSlideshowEnabledKey = QStringLiteral("kioskSlideshowEnabled");

inline constexpr bool autoprintDefault = true;
inline constexpr bool debugModeDefault = false;
inline constexpr bool quickStartSeenDefault = false;
inline constexpr ConfirmationPrintMode confirmationPrintModeDefault = ConfirmationPrintMode::everyReconnect;
inline constexpr KioskPhotoSource kioskPhotoSourceDefault = KioskPhotoSource::allEvents;
inline constexpr int kioskSlideshowIntervalDefault = 5;
inline constexpr int kioskInactivityTimeoutDefault = 30;
inline constexpr bool kioskSlideshowEnabledDefault = true;

} // namespace halvex::printSettings
