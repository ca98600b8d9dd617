#pragma once

// What the photo controller's aspect files share: the log origin of its operations, the text
// of an error, the filter of an event's photos and the reading of a peer's answer body.
// Private to photo_controller*.cpp.

#include "db/database.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <stdexcept>

namespace halvex::photointake {

inline const QString kOrigin = QStringLiteral("photo_controller@");

inline QString origin(const char *operation)
{
    return kOrigin + QString::fromLatin1(operation);
}

inline QString text(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

inline db::Filter ofEvent(const QString &eventcode)
{
    return db::Filter::equals(QStringLiteral("eventcode"), eventcode.toStdString());
}

inline db::Json parseObject(const QByteArray &body)
{
    db::Json json = db::Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (json.is_discarded())
        throw std::invalid_argument("The answer is not JSON");
    if (!json.is_object())
        throw std::invalid_argument("The answer is not a JSON object");
    return json;
}

} // namespace halvex::photointake
