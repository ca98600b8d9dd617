#pragma once

// Per-event size overrides: a received pixel size ("1200x1800") mapped to a target size of
// the same form, either optionally followed by ":r" (turn 90 degrees first).

#include <QString>

#include <optional>

namespace halvex {

struct SizeOverrideText {
    int width = 0;
    int height = 0;
    bool rotate = false;  // the text ended in ":r"

    [[nodiscard]] bool operator==(const SizeOverrideText &other) const = default;
};

// Width "x" height with both positive integers, optionally followed by ":r"; nothing otherwise.
[[nodiscard]] std::optional<SizeOverrideText> parseSizeOverride(const QString &text);
[[nodiscard]] inline bool isValidSizeFormat(const QString &text) { return parseSizeOverride(text).has_value(); }

inline const QString sizeOverridesStore = QStringLiteral("size-overrides");

} // namespace halvex
