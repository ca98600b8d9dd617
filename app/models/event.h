#pragma once

// An event: the unit under which photos are collected, listed, printed and deleted.

#include "db/database.h"

#include <QDateTime>
#include <QString>

namespace halvex {

struct Event {
    QString eventcode;  // also the record key in "events"
    QString name;
    int photos = 0;
    QDateTime lastPhoto;  // local time; stored as milliseconds since the epoch

    Event() = default;
    // A new event without photos whose newest photo time is now.
    Event(QString eventcode, QString name);

    // Reads a record of store "events"; throws std::invalid_argument on wrong types.
    [[nodiscard]] static Event fromMap(const db::Json &map);
    [[nodiscard]] db::Json toMap() const;
    // Reads an event as the cloud's event search lists it.
    [[nodiscard]] static Event fromCloudMap(const db::Json &map);

    [[nodiscard]] bool operator==(const Event &other) const = default;
};

// The "data" object of the cloud's answer for one event.
struct CloudEventResponse {
    QString name;
    QString eventcode;

    [[nodiscard]] static CloudEventResponse fromMap(const db::Json &map);
};

inline const QString eventsStore = QStringLiteral("events");

// The reserved event that collects network print jobs.
inline const QString airprintEventcode = QStringLiteral("airprint");
inline const QString airprintEventName = QStringLiteral("AirPrint");

} // namespace halvex
