#pragma once

// The cloud session. Signed in exactly while an access token is held.

#include "db/database.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvex {

struct AuthState {
    std::optional<QString> accessToken;
    QStringList scopes;
    std::optional<QDateTime> expiresAt;  // kept and stored, never compared with the clock

    // Reads the sign-in answer (or a stored session record). Throws std::invalid_argument
    // on a value of the wrong type.
    [[nodiscard]] static AuthState fromJson(const db::Json &json);
    // {"access_token", "scopes", "expires_at"}.
    [[nodiscard]] db::Json toJson() const;
    // The stored form: the same without "access_token" (the token lives in the credential store).
    [[nodiscard]] db::Json toStoredJson() const;

    [[nodiscard]] bool operator==(const AuthState &other) const = default;
};

} // namespace halvex
