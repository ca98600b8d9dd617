#include "ipp/decodable_documents.h"

#include <QBuffer>
#include <QImageReader>
#include <QMimeDatabase>
#include <QSet>

namespace halvex {
namespace {

// The image reader's media types, read once (the plugins do not change while the process runs).
const QSet<QString> &readerMediaTypes()
{
    static const QSet<QString> types = [] {
        QSet<QString> all;
        for (const QByteArray &type : QImageReader::supportedMimeTypes())
            all.insert(QString::fromLatin1(type).toLower());
        return all;
    }();
    return types;
}

} // namespace

bool isDecodableImageType(const QString &mimeType)
{
    // Exactly this name, as the intake takes URF by it.
    if (mimeType == QLatin1String("image/urf"))
        return true;
    const QString type = mimeType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (!type.startsWith(QLatin1String("image/")))
        return false;
    const QSet<QString> &decodable = readerMediaTypes();
    if (decodable.contains(type))
        return true;
    // An alias of a type the reader knows ("image/pjpeg" for "image/jpeg").
    const QMimeType known = QMimeDatabase().mimeTypeForName(type);
    return known.isValid() && decodable.contains(known.name().toLower());
}

bool beginsAsDecodablePicture(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    QBuffer buffer;
    buffer.setData(bytes.left(kPictureMarkBytes));
    buffer.open(QIODevice::ReadOnly);
    // Asks each format the reader decodes whether the bytes are its own, as the decoder will.
    return !QImageReader::imageFormat(&buffer).isEmpty();
}

} // namespace halvex
