#pragma once

// The answers of the peers that bring photos, read from their JSON: the cloud service's photo
// list of an event (CloudPhotosReponse of CloudPhoto) and a companion device's print requests
// (DeviceResponse).

#include "db/database.h"
#include "models/photo.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvex {

// One photo of the cloud's photo list.
struct CloudPhoto {
    qint64 id = 0;
    QString imageUrl;
    QString fileId;
    QString imageType;
    QString updatedAt;
    QMap<QString, QStringList> metadata;

    // Throws std::invalid_argument when a required member is missing or of the wrong type.
    [[nodiscard]] static CloudPhoto fromJson(const db::Json &json);
};

// The answer of an event's photo list.
struct CloudPhotosReponse {
    QList<CloudPhoto> data;
    [[nodiscard]] static CloudPhotosReponse fromJson(const db::Json &json);
};

// The answer of a device's "print".
struct DeviceResponse {
    qint64 timestamp = 0;
    QList<Photo> requests;
    [[nodiscard]] static DeviceResponse fromMap(const db::Json &json);
};

namespace answers {

// A JSON text member, none when absent or null; another type throws std::invalid_argument
// (a call whose answer is dropped checks the member's type).
std::optional<QString> optionalText(const db::Json &object, const char *key);

} // namespace answers

} // namespace halvex
