#pragma once

// Which photos the kiosk shows. Stored by name in setting "kioskPhotoSource".

#include <QObject>
#include <QString>

#include <optional>

namespace halvex {
namespace KioskPhotoSources {
Q_NAMESPACE

enum class KioskPhotoSource {
    selectedEvent,  // only the event named by kioskSelectedEventcode (none while none is named)
    allEvents,      // the photos of every event
};
Q_ENUM_NS(KioskPhotoSource)

} // namespace KioskPhotoSources

using KioskPhotoSources::KioskPhotoSource;

// "selectedEvent", "allEvents".
[[nodiscard]] QString nameOf(KioskPhotoSource source);
// "KioskPhotoSource.allEvents".
[[nodiscard]] QString toString(KioskPhotoSource source);
// The value with exactly that name, none otherwise.
[[nodiscard]] std::optional<KioskPhotoSource> kioskPhotoSourceFromName(const QString &name);

} // namespace halvex
