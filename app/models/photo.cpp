/*
 * Turns a photo record into a JSON object and back. Reading passes members through small typed
 * helpers that throw PhotoFormatError with the key in the message, so one bad member ends the
 * conversion and no half-filled Photo comes out. Reading takes more forms than writing produces:
 * strip, copies, width and height may be texts and source may be an index, while toMap writes
 * booleans, numbers and the source name.
 */
#include "models/photo.h"

#include <QDateTime>

#include <chrono>

namespace halvex {

using db::Json;

QString nameOf(PhotoSource source)
{
    switch (source) {
    case PhotoSource::vantalink:
        return QStringLiteral("vantalink");
    case PhotoSource::cloud:
        return QStringLiteral("cloud");
    case PhotoSource::external:
        return QStringLiteral("external");
    }
    return {};
}

std::optional<PhotoSource> photoSourceFromName(const QString &name)
{
    // A new source has to join this list, nameOf and the index range in fromMap, or its records
    // can't be read back.
    for (auto s : {PhotoSource::vantalink, PhotoSource::cloud, PhotoSource::external}) {
        if (nameOf(s) == name)
            return s;
    }
    return std::nullopt;
}

// Microseconds since the Unix epoch from the system clock, so a later call can give a smaller
// value after the clock is set back.
qint64 nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Depends only on whether a path is set; the file itself need not exist.
std::optional<QFileInfo> Photo::file() const
{
    if (!path)
        return std::nullopt;
    return QFileInfo(*path);
}

namespace {

// Being noreturn lets integerOrText end in a call to it without a return value.
[[noreturn]] void fail(const char *key, const char *what)
{
    throw PhotoFormatError(std::string("Photo \"") + key + "\": " + what);
}

// For required members: absent, null and non-text values all throw.
QString text(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        fail(key, "expected a text");
    return QString::fromStdString(it->get<std::string>());
}

// Takes 12 and "12" alike, but refuses 12.0, "12.5" and null.
qint64 integerOrText(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end())
        fail(key, "missing");
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_string()) {
        bool ok = false;
        const qint64 v = QString::fromStdString(it->get<std::string>()).toLongLong(&ok, 10);
        if (!ok)
            fail(key, "not a number");
        return v;
    }
    fail(key, "expected an integer");
}

// Absent and null both mean unset; a number written as text is an error here, unlike in
// integerOrText.
std::optional<qint64> optionalInteger(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_integer())
        fail(key, "expected an integer or null");
    return it->get<qint64>();
}

std::optional<QString> optionalText(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        fail(key, "expected a text or null");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<int> optionalInt(const Json &map, const char *key)
{
    if (auto v = optionalInteger(map, key))
        return static_cast<int>(*v);
    return std::nullopt;
}

} // namespace

Photo Photo::fromMap(const Json &map)
{
    if (!map.is_object())
        throw PhotoFormatError("Photo: expected an object");
    Photo p;
    p.id = text(map, "id");
    p.fileId = text(map, "file_id");
    p.address = text(map, "address");
    p.eventcode = text(map, "eventcode");

    const auto strip = map.find("strip");
    if (strip == map.end())
        fail("strip", "missing");
    // Of the texts only "1" means true; any other, "true" included, reads as false.
    if (strip->is_boolean())
        p.isStrip = strip->get<bool>();
    else if (strip->is_string())
        p.isStrip = strip->get<std::string>() == "1";
    else
        fail("strip", "expected a bool or a text");

    p.copies = static_cast<int>(integerOrText(map, "copies"));
    p.width = static_cast<int>(integerOrText(map, "width"));
    p.height = static_cast<int>(integerOrText(map, "height"));

    // A record without a timestamp gets the time of reading, so reading it again later gives
    // another value.
    p.timestamp = optionalInteger(map, "timestamp").value_or(nowMicros());
    p.imageType = optionalText(map, "image_type").value_or(QString());

    const auto source = map.find("source");
    // Records that name no source count as vantalink.
    if (source == map.end() || source->is_null()) {
        p.source = PhotoSource::vantalink;
    } else if (source->is_number_integer()) {
        // The index is cast straight to the enum, which checks nothing, so the range test comes
        // first. Reordering the enumerators would change what stored indexes mean.
        const auto i = source->get<qint64>();
        if (i < 0 || i > 2)
            fail("source", "no such source");
        p.source = static_cast<PhotoSource>(i);
    } else if (source->is_string()) {
        const auto s = photoSourceFromName(QString::fromStdString(source->get<std::string>()));
        if (!s)
            fail("source", "unknown source name");
        p.source = *s;
    } else {
        fail("source", "expected a name or an index");
    }

    p.path = optionalText(map, "path");
    p.lastPrintSize = optionalText(map, "last_print_size");
    p.lastPrintMode = optionalText(map, "last_print_mode");
    p.lastReprintTimestamp = optionalInteger(map, "last_reprint_timestamp");
    p.lastReprintCopies = optionalInt(map, "last_reprint_copies");
    p.lastPrintTimestamp = optionalInteger(map, "last_print_timestamp");
    p.lastPrintCopies = optionalInt(map, "last_print_copies");
    return p;
}

Json Photo::toMap() const
{
    Json m = Json::object();
    // toStdString gives UTF-8, the encoding the JSON library expects.
    m["id"] = id.toStdString();
    m["file_id"] = fileId.toStdString();
    m["address"] = address.toStdString();
    m["strip"] = isStrip;
    m["copies"] = copies;
    m["width"] = width;
    m["height"] = height;
    m["eventcode"] = eventcode.toStdString();
    m["timestamp"] = timestamp;
    m["image_type"] = imageType.toStdString();
    m["source"] = nameOf(source).toStdString();
    // Unlike the optional members below, path is written even when unset, as null. Both branches
    // are wrapped in Json because a text and a null have no common type.
    m["path"] = path ? Json(path->toStdString()) : Json(nullptr);
    // Unset print fields are left out, and fromMap reads an absent member as unset, so they
    // survive the round trip.
    if (lastReprintTimestamp)
        m["last_reprint_timestamp"] = *lastReprintTimestamp;
    if (lastReprintCopies)
        m["last_reprint_copies"] = *lastReprintCopies;
    if (lastPrintTimestamp)
        m["last_print_timestamp"] = *lastPrintTimestamp;
    if (lastPrintCopies)
        m["last_print_copies"] = *lastPrintCopies;
    if (lastPrintSize)
        m["last_print_size"] = lastPrintSize->toStdString();
    if (lastPrintMode)
        m["last_print_mode"] = lastPrintMode->toStdString();
    return m;
}

} // namespace halvex
