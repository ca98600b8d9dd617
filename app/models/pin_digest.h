#pragma once

// What checking a PIN needs without keeping the PIN: a salted, slow hash of it
// (PBKDF2-HMAC-SHA256 with a random salt of its own) and its number of digits, which the
// keypad shows as places. Stored in the settings as an object; the PIN itself never is.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace halvex {

struct PinDigest {
    // Slow on purpose: a guess costs a few hundred milliseconds of a core.
    static constexpr int kIterations = 60'000;
    static constexpr int kSaltBytes = 16;
    static constexpr int kHashBytes = 32;

    QByteArray salt;
    QByteArray hash;
    int iterations = kIterations;
    int length = 0;

    // Slow: run on the worker pool.
    [[nodiscard]] static PinDigest of(const QString &pin);
    // Whether the entry is the PIN; slow too.
    [[nodiscard]] bool matches(const QString &entry) const;

    // {"kdf": "pbkdf2-sha256", "iterations", "salt" and "hash" (base64), "length"}.
    [[nodiscard]] nlohmann::ordered_json toJson() const;
    // None for anything that is not such an object (an old PIN kept as text among them).
    [[nodiscard]] static std::optional<PinDigest> fromJson(const nlohmann::ordered_json &json);

    bool operator==(const PinDigest &) const = default;
};

} // namespace halvex
