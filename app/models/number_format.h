#pragma once

// Number <-> text conversions shared by the models, the printing engine and the views.
// They are locale-independent: the texts end up in option maps, files and JSON.

#include <QString>

#include <optional>

namespace halvex {

// The shortest decimal text that reads back as the same double, always with at least one
// decimal: 2.0 -> "2.0", 1.25 -> "1.25", 0.1 -> "0.1", -0.0 -> "-0.0". Magnitudes below 1e-6
// or from 1e21 up use exponent notation ("1e-7", "1.5e+21"); NaN -> "NaN", infinities ->
// "Infinity" / "-Infinity".
[[nodiscard]] QString formatDouble(double value);

// Fixed-point text with exactly `decimals` digits after the point (0..20), rounded from the
// exact stored binary value, an exact tie going away from zero: (1.5, 2) -> "1.50",
// (0.125, 2) -> "0.13", (1.005, 2) -> "1.00" (1.005 is stored just below). A result that
// rounds to zero carries no minus sign. NaN -> "NaN", infinities -> "Infinity" / "-Infinity".
[[nodiscard]] QString formatFixed(double value, int decimals);

// A decimal integer: optional sign and ASCII digits, surrounding white space ignored.
// None for anything else (fractions, exponents, hex, empty) or outside the range of int.
[[nodiscard]] std::optional<int> parseDecimalInt(const QString &text);

// A finite decimal number: optional sign, digits with an optional point (".5" and "5." are
// fine) and an optional exponent, surrounding white space ignored. None for anything else,
// including "NaN", infinities and values beyond the range of double.
[[nodiscard]] std::optional<double> parseDecimalDouble(const QString &text);

} // namespace halvex
