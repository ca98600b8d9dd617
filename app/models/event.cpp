/*
 * Reads events from the local store and from the cloud's answers, and writes them back for the
 * store. The readers check for an object first, then pull members through shared helpers that
 * throw std::invalid_argument naming the record and the key. The two event sources differ in their
 * keys and in how they give the time: the store holds milliseconds, the cloud a date text.
 */
#include "models/event.h"

#include "models/iso_time.h"

#include <stdexcept>

namespace halvex {

using db::Json;

namespace {

// Missing, null and non-text values all throw, but an empty text is accepted.
QString requiredText(const Json &map, const char *key, const char *type)
{
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        throw std::invalid_argument(std::string(type) + " \"" + key + "\": expected a text");
    return QString::fromStdString(it->get<std::string>());
}

// A missing or null count reads as 0; another non-integer, even 3.0, throws.
int optionalCount(const Json &map, const char *key, const char *type)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return 0;
    if (!it->is_number_integer())
        throw std::invalid_argument(std::string(type) + " \"" + key + "\": expected an integer");
    return it->get<int>();
}

// Called ahead of the key lookups so that the error names the wrong shape of the record and not
// its first key.
void requireObject(const Json &map, const char *type)
{
    if (!map.is_object())
        throw std::invalid_argument(std::string(type) + ": expected an object");
}

} // namespace

// The parameters hide the members of the same name: outside the parentheses the member is meant,
// inside them the parameter.
Event::Event(QString eventcode, QString name)
    : eventcode(std::move(eventcode))
    , name(std::move(name))
    , lastPhoto(QDateTime::currentDateTime())
{
}

Event Event::fromMap(const Json &map)
{
    requireObject(map, "Event");
    Event e;
    e.eventcode = requiredText(map, "eventcode", "Event");
    e.name = requiredText(map, "name", "Event");
    e.photos = optionalCount(map, "photos", "Event");
    // Unlike the photo count, the time has no fallback here: missing or null throws.
    const auto last = map.find("lastPhoto");
    if (last == map.end() || !last->is_number_integer())
        throw std::invalid_argument("Event \"lastPhoto\": expected an integer");
    e.lastPhoto = QDateTime::fromMSecsSinceEpoch(last->get<qint64>());
    return e;
}

Json Event::toMap() const
{
    Json m = Json::object();
    m["eventcode"] = eventcode.toStdString();
    m["name"] = name.toStdString();
    m["photos"] = photos;
    // Milliseconds since the epoch do not depend on the time zone, so the record means the same
    // instant after the computer's zone changes.
    m["lastPhoto"] = lastPhoto.toMSecsSinceEpoch();
    return m;
}

Event Event::fromCloudMap(const Json &map)
{
    requireObject(map, "Cloud event");
    Event e;
    e.eventcode = requiredText(map, "eventcode", "Cloud event");
    e.name = requiredText(map, "name", "Cloud event");
    e.photos = optionalCount(map, "photos_count", "Cloud event");
    const auto end = map.find("end_date");
    if (end != map.end() && !end->is_null()) {
        if (!end->is_string())
            throw std::invalid_argument("Cloud event \"end_date\": expected a text");
        // A date without a zone is taken as local time, so "2024-05-01" becomes local midnight of
        // that day.
        const auto when = parseIsoDateTime(QString::fromStdString(end->get<std::string>()));
        if (!when)
            throw std::invalid_argument("Cloud event \"end_date\": not a date");
        e.lastPhoto = *when;
    } else {
        // Without an end date the moment of reading stands in, so reading the same answer twice
        // can give events that compare unequal.
        e.lastPhoto = QDateTime::currentDateTime();
    }
    return e;
}

CloudEventResponse CloudEventResponse::fromMap(const Json &map)
{
    requireObject(map, "Cloud event");
    CloudEventResponse r;
    r.name = requiredText(map, "name", "Cloud event");
    r.eventcode = requiredText(map, "eventcode", "Cloud event");
    // The value is dropped; the call is there to reject an answer without a "created_at" text.
    requiredText(map, "created_at", "Cloud event");
    return r;
}

} // namespace halvex
