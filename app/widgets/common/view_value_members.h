#pragma once

// Reading the values the views pass back to C++: a device or a network interface reaches
// a rule as a JS object, a map, a QObject or a gadget; these read its members by name.

#include "models/device.h"

#include <QList>
#include <QVariant>

namespace halvex {

// The member's value, or an invalid QVariant when the value has no such member.
[[nodiscard]] QVariant memberOf(const QVariant &value, const char *name);

[[nodiscard]] NetworkInterfaceInfo interfaceFromQml(const QVariant &value);
[[nodiscard]] Device deviceFromQml(const QVariant &value);
// A JS array (or list) of such values.
[[nodiscard]] QVariantList listFromQml(const QVariant &value);

} // namespace halvex
