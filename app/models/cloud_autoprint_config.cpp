/*
 * Reads, writes and compares the automatic print settings of an event. Reading is lenient:
 * unusable values fall back to defaults or are skipped, and the constructor then filters the types
 * and raises a negative copy count to 0. Comparison relies on the type list being free of repeats,
 * which the constructor ensures.
 */
#include "models/cloud_autoprint_config.h"

#include <cmath>
#include <limits>

namespace halvex {

using db::Json;

const QStringList CloudAutoprintConfig::allTypes = {QStringLiteral("photo"), QStringLiteral("ai-photo"),
                                                     QStringLiteral("layout")};

// enabledTypes is explicitly started empty. Without that the member's default, all three types,
// would apply, and the loop could never leave one out.
CloudAutoprintConfig::CloudAutoprintConfig(const QStringList &types, int copies)
    : enabledTypes()
    , additionalCopies(copies < 0 ? 0 : copies)
{
    for (const auto &t : types) {
        if (allTypes.contains(t) && !enabledTypes.contains(t))
            enabledTypes << t;
    }
}

CloudAutoprintConfig CloudAutoprintConfig::fromMap(const Json *map)
{
    if (!map || !map->is_object())
        return {};
    // A missing or non-list "enabledTypes" means all types, whereas an empty list stays empty and
    // enables none.
    QStringList types = allTypes;
    if (const auto it = map->find("enabledTypes"); it != map->end() && it->is_array()) {
        types.clear();
        for (const auto &t : *it) {
            if (t.is_string())
                types << QString::fromStdString(t.get<std::string>());
        }
    }
    // "copies" is consulted when "additionalCopies" is missing or null. An "additionalCopies" of
    // another wrong type, such as a text, does not fall back and gives 0.
    auto copiesValue = map->find("additionalCopies");
    if (copiesValue == map->end() || copiesValue->is_null())
        copiesValue = map->find("copies");
    int copies = 0;
    if (copiesValue != map->end()) {
        if (copiesValue->is_number_integer()) {
            const auto v = copiesValue->get<qint64>();
            // Clamped in 64 bits before narrowing: -3 gives 0, and 3,000,000,000 gives
            // 2,147,483,647.
            copies = v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(std::max<qint64>(v, 0));
        } else if (copiesValue->is_number_float()) {
            // Fractions are cut, so 2.9 gives 2. The finite check and the upper limit come before
            // the cast, because converting NaN or an out-of-range double to int is undefined.
            const double v = std::trunc(copiesValue->get<double>());
            copies = std::isfinite(v) && v > 0 ? static_cast<int>(std::min<double>(v, std::numeric_limits<int>::max())) : 0;
        }
    }
    return CloudAutoprintConfig(types, copies);
}

Json CloudAutoprintConfig::toMap() const
{
    Json types = Json::array();
    for (const auto &t : enabledTypes)
        types.push_back(t.toStdString());
    Json m = Json::object();
    m["enabledTypes"] = types;
    m["additionalCopies"] = additionalCopies;
    return m;
}

bool CloudAutoprintConfig::operator==(const CloudAutoprintConfig &other) const
{
    if (additionalCopies != other.additionalCopies || enabledTypes.size() != other.enabledTypes.size())
        return false;
    // With equal sizes and no repeats, checking one direction is enough: {photo, layout} equals
    // {layout, photo}.
    for (const auto &t : enabledTypes) {
        if (!other.enabledTypes.contains(t))
            return false;
    }
    return true;
}

QString CloudAutoprintConfig::toString() const
{
    return QStringLiteral("CloudAutoprintConfig(enabledTypes: {") + enabledTypes.join(QStringLiteral(", "))
        + QStringLiteral("}, additionalCopies: ") + QString::number(additionalCopies) + QLatin1Char(')');
}

QString toString(CloudSyncMode mode)
{
    return mode == CloudSyncMode::aiOnly ? QStringLiteral("CloudSyncMode.aiOnly")
                                         : QStringLiteral("CloudSyncMode.allImages");
}

} // namespace halvex
