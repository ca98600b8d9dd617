/*
 * Converts print adjustments between a struct of optional fields, JSON objects and printer-option
 * texts, and merges, compares, hashes and prints them. Two constant tables tie each struct member
 * to its JSON key and its option key; the conversions, merging and hashing loop over them, pixel
 * fields first. Both option-map readers hand a lookup function to one shared template that turns
 * the texts into numbers. copyWith and toString list the fields by hand, so a new field has to be
 * added there as well as in a table.
 */
#include "models/margin_config.h"

#include "models/number_format.h"

#include <climits>
#include <cmath>
#include <string>

namespace halvex {

namespace {

using Json = nlohmann::ordered_json;

// The member pointer lets one loop read or write the field of whichever config it is given,
// through config.*field.member.
struct PixelField {
    std::optional<int> MarginConfig::*member;
    const char *jsonKey;
    const char *optionKey;
};

// Kept apart from PixelField because the member pointer has another type, so one array could not
// hold both kinds.
struct MmField {
    std::optional<double> MarginConfig::*member;
    const char *jsonKey;
    const char *optionKey;
};

// Field order matters: JSON members, option entries and the hash follow it.
constexpr PixelField _pixelFields[] = {
    {&MarginConfig::scalePixels, "scalePixels", "scale"},
    {&MarginConfig::offsetXPixels, "offsetXPixels", "offset-x-px"},
    {&MarginConfig::offsetYPixels, "offsetYPixels", "offset-y-px"},
};

constexpr MmField _mmFields[] = {
    {&MarginConfig::topMm, "topMm", "page-top"},
    {&MarginConfig::bottomMm, "bottomMm", "page-bottom"},
    {&MarginConfig::leftMm, "leftMm", "page-left"},
    {&MarginConfig::rightMm, "rightMm", "page-right"},
    {&MarginConfig::bleedHorizontalMm, "bleedHorizontalMm", "bleed-horizontal"},
    {&MarginConfig::bleedVerticalMm, "bleedVerticalMm", "bleed-vertical"},
    {&MarginConfig::offsetXMm, "offsetXMm", "offset-x"},
    {&MarginConfig::offsetYMm, "offsetYMm", "offset-y"},
};

// Answers null both for an absent member and for a JSON null, so callers leave the field unset
// either way. The pointer leads into the given object and must not outlive it.
const Json *_member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Drops a fraction towards zero: 2.9 gives 2 and -2.9 gives -2. A number that fails its range test
// falls through to the last throw, while a non-number gets its own message.
int _pixelsFromJson(const Json &value, const char *key)
{
    if (value.is_number_integer()) {
        // Signed and unsigned integers both land here.
        if (value.is_number_unsigned()) {
            // Read as unsigned first: 18446744073709551615 read as a signed 64-bit number would
            // become -1 and pass the range test.
            const auto v = value.get<std::uint64_t>();
            if (v <= std::uint64_t(INT_MAX))
                return int(v);
        } else {
            const auto v = value.get<std::int64_t>();
            if (v >= INT_MIN && v <= INT_MAX)
                return int(v);
        }
    } else if (value.is_number_float()) {
        // Truncating before the range test accepts 2147483647.9 as 2147483647. The test has to
        // come before the cast, because converting an out-of-range double to int is undefined.
        const double v = std::trunc(value.get<double>());
        if (std::isfinite(v) && v >= double(INT_MIN) && v <= double(INT_MAX))
            return int(v);
    } else {
        throw MarginConfigTypeError(std::string(key) + ": expected a number, got " + value.type_name());
    }
    throw MarginConfigTypeError(std::string(key) + ": number out of range");
}

double _mmFromJson(const Json &value, const char *key)
{
    // Integers pass too, so a JSON 2 becomes 2.0.
    if (!value.is_number())
        throw MarginConfigTypeError(std::string(key) + ": expected a number, got " + value.type_name());
    return value.get<double>();
}

// A stored option value through its text form; none for null.
std::optional<QString> _optionText(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return std::nullopt;
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        // A float keeps its decimal point here, so a stored 2.0 becomes "2.0", which
        // parseDecimalInt refuses: a pixel field stays unset, while a millimetre field reads 2.
        return formatDouble(value.get<double>());
    default:
        // Arrays and objects become their JSON text, which is no number, so a millimetre field
        // throws and a pixel field stays unset.
        return QString::fromStdString(value.dump());
    }
}

// Calls lookup with each option key and expects an optional text, where none means the option is
// absent. Bad pixel text is tolerated, but bad millimetre text throws, and the caller then gets no
// config at all.
template<typename Lookup>
MarginConfig _fromOptionTexts(Lookup lookup)
{
    MarginConfig config;
    for (const auto &field : _pixelFields) {
        if (const auto text = lookup(field.optionKey))
            config.*field.member = parseDecimalInt(*text);  // unreadable text: unset
    }
    for (const auto &field : _mmFields) {
        const auto text = lookup(field.optionKey);
        if (!text)
            continue;
        const auto value = parseDecimalDouble(*text);
        if (!value) {
            throw MarginConfigFormatError(std::string("Invalid number for ") + field.optionKey + ": \""
                                          + text->toStdString() + "\"");
        }
        config.*field.member = *value;
    }
    return config;
}

QString _pixelText(const std::optional<int> &value)
{
    return value ? QString::number(*value) : QStringLiteral("null");
}

QString _mmText(const std::optional<double> &value)
{
    return value ? formatDouble(*value) : QStringLiteral("null");
}

// Minus zero compares equal to 0, so it counts as zero here as well.
bool _setAndNonZero(const std::optional<double> &value)
{
    return value && *value != 0;
}

// Shifting the running seed into the mix makes the result depend on order, so the same number in
// topMm and in leftMm does not simply cancel out or swap unnoticed.
size_t _combine(size_t seed, size_t hash)
{
    return seed ^ (hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace

MarginConfig MarginConfig::fromJson(const Json &json)
{
    if (!json.is_object())
        throw MarginConfigTypeError(std::string("MarginConfig: expected an object, got ") + json.type_name());
    MarginConfig config;
    for (const auto &field : _pixelFields) {
        if (const Json *value = _member(json, field.jsonKey))
            config.*field.member = _pixelsFromJson(*value, field.jsonKey);
    }
    for (const auto &field : _mmFields) {
        if (const Json *value = _member(json, field.jsonKey))
            config.*field.member = _mmFromJson(*value, field.jsonKey);
    }
    return config;
}

Json MarginConfig::toJson() const
{
    // Starts as an object because a default Json is null, and a config without set fields would
    // otherwise be written as null.
    Json json = Json::object();
    for (const auto &field : _pixelFields) {
        // The condition asks whether the field is set, not whether it is non-zero, so a set 0 is
        // written.
        if (const auto &value = this->*field.member)
            json[field.jsonKey] = *value;
    }
    for (const auto &field : _mmFields) {
        if (const auto &value = this->*field.member)
            json[field.jsonKey] = *value;
    }
    return json;
}

MarginConfig MarginConfig::fromUnixOptionsMap(const QMap<QString, QString> &options)
{
    return _fromOptionTexts([&](const char *key) -> std::optional<QString> {
        const auto it = options.constFind(QString::fromLatin1(key));
        // Only a missing key counts as absent. An entry with blank text is still parsed: it leaves
        // a pixel field unset but throws for a millimetre field.
        if (it == options.constEnd())
            return std::nullopt;
        return *it;
    });
}

MarginConfig MarginConfig::fromUnixOptionsMap(const Json &options)
{
    if (!options.is_object())
        throw MarginConfigTypeError(std::string("option map: expected an object, got ") + options.type_name());
    return _fromOptionTexts([&](const char *key) -> std::optional<QString> {
        const auto it = options.find(key);
        if (it == options.end())
            return std::nullopt;
        return _optionText(*it);
    });
}

UnixOptionList MarginConfig::toUnixOptionsMap() const
{
    UnixOptionList options;
    for (const auto &field : _pixelFields) {
        if (const auto &value = this->*field.member)
            options.emplace_back(QString::fromLatin1(field.optionKey), QString::number(*value));
    }
    for (const auto &field : _mmFields) {
        // Rounding to two decimals loses detail: 1.234 becomes "1.23" and reads back as 1.23,
        // whereas toJson keeps the full value.
        if (const auto &value = this->*field.member)
            options.emplace_back(QString::fromLatin1(field.optionKey), formatFixed(*value, 2));
    }
    return options;
}

bool MarginConfig::isUnixOptionKey(const QString &key)
{
    for (const auto &field : _pixelFields)
        if (key == QLatin1String(field.optionKey))
            return true;
    for (const auto &field : _mmFields)
        if (key == QLatin1String(field.optionKey))
            return true;
    return false;
}

MarginConfig MarginConfig::copyWith(const Changes &changes) const
{
    // Designated initializers must follow the declaration order of the fields. applyTo answers the
    // current value for a change that was not given.
    return MarginConfig{
        .scalePixels = changes.scalePixels.applyTo(scalePixels),
        .offsetXPixels = changes.offsetXPixels.applyTo(offsetXPixels),
        .offsetYPixels = changes.offsetYPixels.applyTo(offsetYPixels),
        .topMm = changes.topMm.applyTo(topMm),
        .bottomMm = changes.bottomMm.applyTo(bottomMm),
        .leftMm = changes.leftMm.applyTo(leftMm),
        .rightMm = changes.rightMm.applyTo(rightMm),
        .bleedHorizontalMm = changes.bleedHorizontalMm.applyTo(bleedHorizontalMm),
        .bleedVerticalMm = changes.bleedVerticalMm.applyTo(bleedVerticalMm),
        .offsetXMm = changes.offsetXMm.applyTo(offsetXMm),
        .offsetYMm = changes.offsetYMm.applyTo(offsetYMm),
    };
}

MarginConfig MarginConfig::mergeWith(const MarginConfig &other) const
{
    if (other.isEmpty())
        return *this;
    // With topMm 2.0 and leftMm 1.0 here and only topMm 0 in other, the result has topMm 0 and
    // leftMm 1.0. Pixel fields taken from other switch the result to simple mode, though this
    // config's millimetre fields stay in it.
    MarginConfig merged = *this;
    for (const auto &field : _pixelFields) {
        if (other.*field.member)
            merged.*field.member = other.*field.member;
    }
    for (const auto &field : _mmFields) {
        if (other.*field.member)
            merged.*field.member = other.*field.member;
    }
    return merged;
}

bool MarginConfig::isEmpty() const
{
    // A field set to 0 differs from an unset one, so such a config is not empty.
    return *this == MarginConfig{};
}

bool MarginConfig::isSimpleMode() const
{
    // Being set is enough: scalePixels 0 already selects simple mode, whatever the millimetre
    // fields hold.
    return scalePixels || offsetXPixels || offsetYPixels;
}

bool MarginConfig::hasOffset() const
{
    return _setAndNonZero(offsetXMm) || _setAndNonZero(offsetYMm);
}

int MarginConfig::mmToPixels(double mm, double dpi)
{
    if (dpi <= 0)
        return 0;
    // 2 mm at 300 dpi is 23.62 and gives 24. A NaN dpi passes the test above and is caught by the
    // finite check below, which also has to precede the cast to int.
    const double pixels = std::round(mm / 25.4 * dpi);
    if (!std::isfinite(pixels) || pixels < double(INT_MIN) || pixels > double(INT_MAX))
        throw std::domain_error("mmToPixels: result is not a representable number of pixels");
    return int(pixels);
}

QString MarginConfig::toString() const
{
    // Millimetre fields that are set as well do not appear in the simple form.
    if (isSimpleMode()) {
        return QStringLiteral("MarginConfig.simple(scale: ") + _pixelText(scalePixels) + QStringLiteral("px, x: ")
            + _pixelText(offsetXPixels) + QStringLiteral("px, y: ") + _pixelText(offsetYPixels)
            + QStringLiteral("px)");
    }
    QString text = QStringLiteral("MarginConfig(top: ") + _mmText(topMm) + QStringLiteral("mm, bottom: ")
        + _mmText(bottomMm) + QStringLiteral("mm, left: ") + _mmText(leftMm) + QStringLiteral("mm, right: ")
        + _mmText(rightMm) + QStringLiteral("mm");
    // One non-zero bleed prints both, so the other may show as "nullmm" or "0.0mm"; the offsets
    // below work alike.
    if (_setAndNonZero(bleedHorizontalMm) || _setAndNonZero(bleedVerticalMm)) {
        text += QStringLiteral(", bleedH: ") + _mmText(bleedHorizontalMm) + QStringLiteral("mm, bleedV: ")
            + _mmText(bleedVerticalMm) + QStringLiteral("mm");
    }
    if (hasOffset()) {
        text += QStringLiteral(", offsetX: ") + _mmText(offsetXMm) + QStringLiteral("mm, offsetY: ")
            + _mmText(offsetYMm) + QStringLiteral("mm");
    }
    return text + QLatin1Char(')');
}

// Must stay in step with operator==: configs that compare equal have to give the same hash for the
// same seed.
size_t qHash(const MarginConfig &config, size_t seed) noexcept
{
    // Unset fields take part too, with a hash of their own.
    static constexpr size_t unsetHash = 0x5bd1e995;
    size_t h = seed;
    for (const auto &field : _pixelFields) {
        const auto &value = config.*field.member;
        // The leading :: reaches Qt's overloads for plain numbers, which the qHash of this
        // namespace would otherwise hide.
        h = _combine(h, value ? ::qHash(*value) : unsetHash);
    }
    for (const auto &field : _mmFields) {
        const auto &value = config.*field.member;
        // -0.0 equals 0.0, so both must hash alike.
        h = _combine(h, value ? ::qHash(*value == 0 ? 0.0 : *value) : unsetHash);
    }
    return h;
}

} // namespace halvex
