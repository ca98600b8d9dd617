/*
 * Converts pools and their members between values and stored records, and makes changed copies.
 * PrintPool's toMap and fromMap hand the printers list to PoolPrinter's, so a PrintPoolFormatError
 * from one member refuses the whole pool. Names and the id must be present as texts, while absent
 * or null flags, lists and priorities fall back to defaults. Job count and status stay out of the
 * record, so a pool read back has their defaults until copyWith sets them.
 */
#include "models/print_pool.h"

#include <limits>

namespace halvex {

namespace {

QString text(const db::Json &map, const char *key)
{
    const auto it = map.find(key);
    // An empty text passes; absence, null and other types do not.
    if (it == map.end() || !it->is_string())
        throw PrintPoolFormatError(std::string("\"") + key + "\" must be a text");
    return QString::fromStdString(it->get<std::string>());
}

// Absent or null gives the fallback; any other kind than a bool is an error.
bool optionalBool(const db::Json &map, const char *key, bool fallback)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw PrintPoolFormatError(std::string("\"") + key + "\" must be a bool");
    return it->get<bool>();
}

// The pointer refers into map and is valid as long as map is alive and unchanged; nullptr means
// absent or null, and fromMap then leaves its list empty.
const db::Json *optionalList(const db::Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return nullptr;
    if (!it->is_array())
        throw PrintPoolFormatError(std::string("\"") + key + "\" must be a list");
    return &*it;
}

} // namespace

db::Json PoolPrinter::toMap() const
{
    db::Json map = db::Json::object();
    map["printer_name"] = printerName.toStdString();
    map["priority"] = priority;
    map["enabled"] = enabled;
    return map;
}

PoolPrinter PoolPrinter::fromMap(const db::Json &map)
{
    if (!map.is_object())
        throw PrintPoolFormatError("a pool printer must be an object");
    PoolPrinter member;
    member.printerName = text(map, "printer_name");
    const auto priority = map.find("priority");
    if (priority != map.end() && !priority->is_null()) {
        if (!priority->is_number_integer())
            throw PrintPoolFormatError("\"priority\" must be an integer");
        // Read as 64 bits first, so that 3000000000 is refused by the range check; a direct
        // conversion to int would change the number.
        const auto value = priority->get<qint64>();
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            throw PrintPoolFormatError("\"priority\" is out of range");
        member.priority = int(value);
    }
    member.enabled = optionalBool(map, "enabled", true);
    return member;
}

PoolPrinter PoolPrinter::copyWith(int newJobCount, PrinterStatus newStatus) const
{
    PoolPrinter member = *this;
    member.jobCount = newJobCount;
    member.status = newStatus;
    return member;
}

db::Json PrintPool::toMap() const
{
    db::Json map = db::Json::object();
    map["id"] = id.toStdString();
    map["name"] = name.toStdString();
    db::Json members = db::Json::array();
    for (const auto &member : printers)
        members.push_back(member.toMap());
    map["printers"] = std::move(members);
    db::Json labels = db::Json::array();
    for (const auto &label : sizes)
        labels.push_back(label.toStdString());
    map["sizes"] = std::move(labels);
    map["enabled"] = enabled;
    map["is_default"] = isDefault;
    return map;
}

PrintPool PrintPool::fromMap(const db::Json &map)
{
    if (!map.is_object())
        throw PrintPoolFormatError("a pool must be an object");
    PrintPool pool;
    pool.id = text(map, "id");
    pool.name = text(map, "name");
    if (const db::Json *members = optionalList(map, "printers")) {
        for (const auto &member : *members)
            pool.printers.append(PoolPrinter::fromMap(member));
    }
    if (const db::Json *labels = optionalList(map, "sizes")) {
        for (const auto &label : *labels) {
            if (!label.is_string())
                throw PrintPoolFormatError("\"sizes\" must hold texts");
            pool.sizes.append(QString::fromStdString(label.get<std::string>()));
        }
    }
    // A record without the flags reads as an enabled pool that is not the default.
    pool.enabled = optionalBool(map, "enabled", true);
    pool.isDefault = optionalBool(map, "is_default", false);
    return pool;
}

// Changes has no id, so the copy compares equal to the original whatever else differs. An empty
// list is a given value: passing empty sizes clears them, leaving sizes unset keeps them.
PrintPool PrintPool::copyWith(const Changes &changes) const
{
    PrintPool pool = *this;
    if (changes.name)
        pool.name = *changes.name;
    if (changes.printers)
        pool.printers = *changes.printers;
    if (changes.sizes)
        pool.sizes = *changes.sizes;
    if (changes.enabled)
        pool.enabled = *changes.enabled;
    if (changes.isDefault)
        pool.isDefault = *changes.isDefault;
    return pool;
}

// Looks at the members' flags alone; a disabled pool still returns its enabled members.
QList<PoolPrinter> PrintPool::enabledPrinters() const
{
    QList<PoolPrinter> result;
    for (const auto &member : printers) {
        if (member.enabled)
            result.append(member);
    }
    return result;
}

} // namespace halvex
