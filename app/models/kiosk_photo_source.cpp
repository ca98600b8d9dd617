/*
 * Converts the kiosk photo source to its stored name and back, with the reverse lookup comparing
 * against the names the forward one writes.
 */
#include "models/kiosk_photo_source.h"

namespace halvex {

QString nameOf(KioskPhotoSource source)
{
    switch (source) {
    case KioskPhotoSource::selectedEvent: return QStringLiteral("selectedEvent");
    case KioskPhotoSource::allEvents: return QStringLiteral("allEvents");
    }
    Q_UNREACHABLE();
    return {};
}

QString toString(KioskPhotoSource source)
{
    return QStringLiteral("KioskPhotoSource.") + nameOf(source);
}

std::optional<KioskPhotoSource> kioskPhotoSourceFromName(const QString &name)
{
    // The match is case-sensitive, and a new enumerator is found only once it joins this list.
    for (auto source : {KioskPhotoSource::selectedEvent, KioskPhotoSource::allEvents}) {
        if (nameOf(source) == name)
            return source;
    }
    return std::nullopt;
}

} // namespace halvex
