#pragma once

// The signed-in cloud user.

#include "db/database.h"

#include <QString>

#include <optional>

namespace halvex {

struct User {
    std::optional<qint64> id;
    std::optional<QString> name;
    std::optional<QString> email;

    // Reads the "user" object of the current-user answer; the other members it knows are
    // type-checked and dropped. Throws std::invalid_argument on a wrong type.
    [[nodiscard]] static User fromJson(const db::Json &json);

    [[nodiscard]] bool operator==(const User &other) const = default;
};

} // namespace halvex
