#pragma once

// The print adjustment of one printer, page size and print mode, or the default adjustment.
// It travels as this value, as a JSON object (default margins, web API) and as printer-option
// texts inside a printer's stored options and configuration files.
//
// Simple mode: any of the three pixel fields is set; otherwise advanced (millimetre) mode.
// An unset field says nothing about its aspect (it is never the same as 0) and is filled from
// the base when merging.

#include <QMap>
#include <QString>
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace halvex {

// A JSON member of the wrong type (fromJson).
class MarginConfigTypeError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// A millimetre option text that is not a number (fromUnixOptionsMap).
class MarginConfigFormatError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// Printer-option texts in field order (key, value), as toUnixOptionsMap answers them.
using UnixOptionList = std::vector<std::pair<QString, QString>>;

// One argument of MarginConfig::copyWith: not given (keep), given as none (clear) or given
// as a value (replace). Pixel fields take whole numbers only.
template<typename T>
class FieldChange
{
public:
    FieldChange() = default;
    FieldChange(T value)
        : m_given(true)
        , m_value(value)
    {
    }
    FieldChange(std::nullopt_t)
        : m_given(true)
    {
    }
    FieldChange(std::optional<T> value)
        : m_given(true)
        , m_value(value)
    {
    }
    template<std::floating_point U>
        requires std::integral<T>
    FieldChange(U) = delete;

    [[nodiscard]] std::optional<T> applyTo(const std::optional<T> &current) const
    {
        return m_given ? m_value : current;
    }

private:
    bool m_given = false;
    std::optional<T> m_value;
};

// Build with designated initializers in field order: MarginConfig{.topMm = 2.0, .leftMm = 1.5}.
// Treat as immutable: edits make new values (copyWith, mergeWith).
struct MarginConfig {
    std::optional<int> scalePixels{};           // "scale": device pixels added to each side of the image
    std::optional<int> offsetXPixels{};         // "offset-x-px": horizontal shift in device pixels
    std::optional<int> offsetYPixels{};         // "offset-y-px": vertical shift in device pixels
    std::optional<double> topMm{};              // "page-top"
    std::optional<double> bottomMm{};           // "page-bottom"
    std::optional<double> leftMm{};             // "page-left"
    std::optional<double> rightMm{};            // "page-right"
    std::optional<double> bleedHorizontalMm{};  // "bleed-horizontal"
    std::optional<double> bleedVerticalMm{};    // "bleed-vertical"
    std::optional<double> offsetXMm{};          // "offset-x": horizontal shift
    std::optional<double> offsetYMm{};          // "offset-y": vertical shift

    // Arguments of copyWith, designated in field order: cfg.copyWith({.scalePixels = 5, .topMm = 2.0});
    // {.topMm = std::nullopt} clears topMm, a field left out keeps its value.
    struct Changes {
        FieldChange<int> scalePixels{};
        FieldChange<int> offsetXPixels{};
        FieldChange<int> offsetYPixels{};
        FieldChange<double> topMm{};
        FieldChange<double> bottomMm{};
        FieldChange<double> leftMm{};
        FieldChange<double> rightMm{};
        FieldChange<double> bleedHorizontalMm{};
        FieldChange<double> bleedVerticalMm{};
        FieldChange<double> offsetXMm{};
        FieldChange<double> offsetYMm{};
    };

    // From a JSON object keyed by field name. Absent or null members leave a field unset; any
    // other non-number throws MarginConfigTypeError (also a non-object argument, and a pixel
    // number beyond the range of int). Pixel numbers drop their fraction (towards zero).
    [[nodiscard]] static MarginConfig fromJson(const nlohmann::ordered_json &json);
    // The set fields in field order under their names; an empty config gives an empty object.
    [[nodiscard]] nlohmann::ordered_json toJson() const;

    // From printer-option texts ("scale", "page-top", ...); other keys are ignored. Pixel texts
    // that are not decimal integers leave their field unset; millimetre texts that are not
    // finite decimal numbers throw MarginConfigFormatError.
    [[nodiscard]] static MarginConfig fromUnixOptionsMap(const QMap<QString, QString> &options);
    // Same from a stored option record (a JSON object): null members count as absent, strings
    // are the text, numbers and booleans are read through their text form ("2", "2.5", "true").
    [[nodiscard]] static MarginConfig fromUnixOptionsMap(const nlohmann::ordered_json &options);
    // The set fields in field order under their option keys: pixels as decimal integers,
    // millimetres with exactly two decimals ("1.50", "10.00").
    [[nodiscard]] UnixOptionList toUnixOptionsMap() const;
    // Whether the printer-option key is one of the fields' ("scale", "page-top", ...).
    [[nodiscard]] static bool isUnixOptionKey(const QString &key);

    [[nodiscard]] MarginConfig copyWith(const Changes &changes) const;
    [[nodiscard]] MarginConfig copyWith() const { return *this; }
    // Every field of `other` that is set wins over this one's (a set 0 wins too).
    [[nodiscard]] MarginConfig mergeWith(const MarginConfig &other) const;

    [[nodiscard]] bool isEmpty() const;
    [[nodiscard]] bool isSimpleMode() const;
    // A millimetre offset that is set and not 0; pixel offsets do not count.
    [[nodiscard]] bool hasOffset() const;

    // mm / 25.4 * dpi rounded half away from zero; 0 when dpi <= 0. Throws std::domain_error
    // when the result is not a finite number within the range of int.
    [[nodiscard]] static int mmToPixels(double mm, double dpi);

    // "MarginConfig.simple(scale: 5px, x: nullpx, y: nullpx)" or
    // "MarginConfig(top: 2.0mm, bottom: nullmm, left: nullmm, right: nullmm[, bleedH: ...][, offsetX: ...])"
    [[nodiscard]] QString toString() const;

    friend bool operator==(const MarginConfig &, const MarginConfig &) = default;
};

[[nodiscard]] size_t qHash(const MarginConfig &config, size_t seed = 0) noexcept;

} // namespace halvex

template<>
struct std::hash<halvex::MarginConfig> {
    size_t operator()(const halvex::MarginConfig &config) const noexcept { return halvex::qHash(config); }
};
