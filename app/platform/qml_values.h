#pragma once

// The bridge between the JSON values of the core and the values QML sees: objects become
// QVariantMap, arrays QVariantList, null an invalid QVariant (undefined/null in QML).

#include <nlohmann/json.hpp>

#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace halvex {

[[nodiscard]] QVariant toVariant(const nlohmann::ordered_json &json);
// A QJSValue inside the variant is read as the plain value it holds.
[[nodiscard]] nlohmann::ordered_json toJson(const QVariant &value);

template<typename T>
[[nodiscard]] QVariant optionalVariant(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

} // namespace halvex
