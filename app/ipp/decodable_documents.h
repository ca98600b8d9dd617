#pragma once

// Which documents the station can decode: URF raster (its own decoder) and the picture
// formats of the image reader, which the intake reads sizes with and the print pipeline
// decodes with. A document outside them is refused when it arrives, not acknowledged and
// dropped later. Plain functions of their arguments, cheap enough for the event loop.

#include <QByteArray>
#include <QString>

namespace halvex {

// Whether a document of this media type can be decoded, by the name alone: "image/urf" (that
// very name, as the intake takes URF by it) and
// the image types the image reader decodes (an alias such as "image/pjpeg" counts as the
// type it names). Octet streams and other names are not known to be decodable by name.
[[nodiscard]] bool isDecodableImageType(const QString &mimeType);

// Whether the bytes begin as a picture the image reader decodes, its format recognised from
// the content (the first bytes are enough: only the formats' marks are looked at).
[[nodiscard]] bool beginsAsDecodablePicture(const QByteArray &bytes);

// How many leading bytes beginsAsDecodablePicture needs at most.
constexpr qsizetype kPictureMarkBytes = 64 * 1024;

} // namespace halvex
