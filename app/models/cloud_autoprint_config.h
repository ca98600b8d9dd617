#pragma once

// Per event: which cloud image types print automatically and how many copies are added.

#include "db/database.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace halvex {

struct CloudAutoprintConfig {
    // The three image types, in their order.
    static const QStringList allTypes;

    // A subset of allTypes in insertion order, without repeats.
    QStringList enabledTypes = allTypes;
    int additionalCopies = 0;  // never negative

    CloudAutoprintConfig() = default;
    // Repeated and unknown types are dropped; a negative copy count becomes 0.
    CloudAutoprintConfig(const QStringList &types, int additionalCopies);

    // Reads a stored object; no object gives the defaults. Never throws.
    [[nodiscard]] static CloudAutoprintConfig fromMap(const db::Json *map);
    [[nodiscard]] static CloudAutoprintConfig fromMap(const db::Json &map) { return fromMap(&map); }
    [[nodiscard]] db::Json toMap() const;

    [[nodiscard]] bool isEnabled(const QString &type) const { return enabledTypes.contains(type); }

    // The same types in any order and the same copies.
    [[nodiscard]] bool operator==(const CloudAutoprintConfig &other) const;
    // "CloudAutoprintConfig(enabledTypes: {a, b}, additionalCopies: n)"
    [[nodiscard]] QString toString() const;
};

enum class CloudSyncMode { allImages, aiOnly };

// "CloudSyncMode.allImages"
[[nodiscard]] QString toString(CloudSyncMode mode);

inline const QString cloudAutoprintConfigStore = QStringLiteral("cloud-autoprint-config");

} // namespace halvex
