#pragma once

// One received photo, whatever brought it in, and its record form in store "photos".

#include "db/database.h"

#include <QFileInfo>
#include <QMetaType>
#include <QString>

#include <optional>
#include <stdexcept>

namespace halvex {

// Which intake made a photo; stored by name.
enum class PhotoSource {
    vantalink,  // a companion capture device
    cloud,      // the cloud service
    external,   // an external submission source or a network print job
};

[[nodiscard]] QString nameOf(PhotoSource source);
[[nodiscard]] std::optional<PhotoSource> photoSourceFromName(const QString &name);

// A stored record that breaks the reading rules of Photo::fromMap.
class PhotoFormatError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

struct Photo {
    QString id;
    QString fileId;   // record key in "photos" and the de-duplication key
    QString address;  // device-side address, local path, image URL or "ipp-job-<n>"
    bool isStrip = false;
    int copies = 1;
    int width = 0;
    int height = 0;
    QString eventcode;
    qint64 timestamp = 0;  // microseconds since the epoch
    QString imageType;     // "photo", "ai-photo", "layout" or ""
    std::optional<QString> path;
    PhotoSource source = PhotoSource::vantalink;
    std::optional<qint64> lastReprintTimestamp;
    std::optional<int> lastReprintCopies;
    std::optional<qint64> lastPrintTimestamp;
    std::optional<int> lastPrintCopies;
    std::optional<QString> lastPrintSize;
    std::optional<QString> lastPrintMode;

    // The file at path, or nothing without a path.
    [[nodiscard]] std::optional<QFileInfo> file() const;

    // Reads a stored record; throws PhotoFormatError when it breaks the rules.
    [[nodiscard]] static Photo fromMap(const db::Json &map);
    [[nodiscard]] db::Json toMap() const;

    // Photos are the same photo when their ids are; nothing else takes part.
    [[nodiscard]] bool operator==(const Photo &other) const { return id == other.id; }
};

// The store that holds photos, keyed by file id.
inline const QString photosStore = QStringLiteral("photos");

// The current time in microseconds since the epoch.
[[nodiscard]] qint64 nowMicros();

} // namespace halvex

Q_DECLARE_METATYPE(halvex::Photo)
