/*
 * Formats doubles as text and parses ints and doubles, using std::to_chars and std::from_chars
 * because they ignore the locale. The formatters deal with non-finite values first, then take
 * digits from the library and place the point, zeros and sign themselves. The parsers trim the
 * text, refuse non-ASCII characters and check the grammar by hand before converting. Unreadable
 * text gives none, while a decimals count out of range makes formatFixed throw.
 */
#include "models/number_format.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace halvex {

namespace {

// Call only with NaN or an infinity. parseDecimalDouble refuses these texts, so they do not read
// back.
QString _nonFinite(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
}

bool _isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Trimmed text as ASCII bytes; none when it holds anything outside ASCII.
std::optional<std::string> _asciiTrimmed(const QString &text)
{
    // Trimming knows Unicode white space, so a no-break space at either end is dropped, while one
    // between digits makes the text unreadable.
    const QString trimmed = text.trimmed();
    std::string out;
    out.reserve(size_t(trimmed.size()));
    for (const QChar c : trimmed) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
        out.push_back(char(c.unicode()));
    }
    return out;
}

} // namespace

QString formatDouble(double value)
{
    if (!std::isfinite(value))
        return _nonFinite(value);
    // Zero equals minus zero, so only signbit can tell them apart.
    if (value == 0)
        return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");

    // The shortest round-trip digits, taken from the scientific form "d.ddde+XX".
    char buf[64];
    // Without a precision argument to_chars writes the fewest digits that still read back as the
    // same double.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    size_t pos = 0;
    const bool negative = sci[0] == '-';
    if (negative)
        pos = 1;
    const size_t ePos = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < ePos; ++i) {
        if (sci[i] != '.')
            digits.push_back(sci[i]);
    }
    const int exponent = std::stoi(sci.substr(ePos + 1));

    std::string out = negative ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-6 && magnitude < 1e21) {
        if (exponent >= 0) {
            // 1234.5 arrives as "1.2345e+03": digits "12345" and exponent 3 give four integer
            // digits, hence "1234.5". 1500 has only the digits "15", so two zeros and ".0" are
            // added.
            const size_t intDigits = size_t(exponent) + 1;
            if (digits.size() <= intDigits) {
                out += digits + std::string(intDigits - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
            }
        } else {
            // For 0.001 the exponent is -3, so two zeros go between the point and the digit.
            out += "0." + std::string(size_t(-exponent - 1), '0') + digits;
        }
    } else {
        // The exponent is rebuilt from the number, which drops the padding zero of the library's
        // form: "1e-07" becomes "1e-7".
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        out += exponent >= 0 ? "e+" : "e-";
        out += std::to_string(std::abs(exponent));
    }
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

QString formatFixed(double value, int decimals)
{
    if (decimals < 0 || decimals > 20)
        throw std::invalid_argument("formatFixed: decimals must be within 0..20");
    if (!std::isfinite(value))
        return _nonFinite(value);

    // Every double has a finite decimal expansion of at most 1074 fractional digits, so at
    // this precision to_chars writes the exact stored value and no rounding happens yet.
    static constexpr int exactPrecision = 1100;
    // The largest double has 309 integer digits, which with the point and 1100 decimals stays
    // below 1500 characters.
    std::string buf(1500, '\0');
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value),
                                   std::chars_format::fixed, exactPrecision);
    const std::string exact(buf.data(), res.ptr);
    const size_t point = exact.find('.');
    // The kept digits are joined without the point so that a carry can run straight through them:
    // 0.125 with two decimals gives "012", then "013".
    std::string kept = exact.substr(0, point) + exact.substr(point + 1, size_t(decimals));

    // The first dropped digit decides: 5 and above is at least half a unit, and an exact
    // half goes away from zero, so both round the magnitude up.
    if (exact[point + 1 + size_t(decimals)] >= '5') {
        size_t i = kept.size();
        while (i > 0) {
            --i;
            if (kept[i] == '9') {
                kept[i] = '0';
            } else {
                ++kept[i];
                break;
            }
            // Reached only while the carry goes on, so index 0 here means all digits were nines:
            // 9.999 with two decimals goes from "999" to "1000" and ends as "10.00".
            if (i == 0)
                kept.insert(kept.begin(), '1');
        }
    }

    // Measured after rounding, because a carry may have added an integer digit.
    const size_t intLength = kept.size() - size_t(decimals);
    std::string out = kept.substr(0, intLength);
    if (decimals > 0)
        out += "." + kept.substr(intLength);
    const bool isZero = kept.find_first_not_of('0') == std::string::npos;
    if (std::signbit(value) && !isZero)
        out.insert(out.begin(), '-');
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

std::optional<int> parseDecimalInt(const QString &text)
{
    const auto ascii = _asciiTrimmed(text);
    if (!ascii)
        return std::nullopt;
    const std::string &s = *ascii;
    size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    if (pos == s.size())
        return std::nullopt;
    // from_chars stops at the first character it can't use and accepts a minus itself, so without
    // this loop "12abc" and "+-5" would pass.
    for (size_t i = pos; i < s.size(); ++i) {
        if (!_isDigit(s[i]))
            return std::nullopt;
    }
    // Wider than int because the magnitude of -2147483648 does not fit into one. Digits beyond 64
    // bits make from_chars report an error.
    long long magnitude = 0;
    const auto res = std::from_chars(s.data() + pos, s.data() + s.size(), magnitude);
    if (res.ec != std::errc{})
        return std::nullopt;
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue < INT_MIN || signedValue > INT_MAX)
        return std::nullopt;
    return int(signedValue);
}

std::optional<double> parseDecimalDouble(const QString &text)
{
    const auto ascii = _asciiTrimmed(text);
    if (!ascii)
        return std::nullopt;
    const std::string &s = *ascii;

    // Check the grammar ourselves: from_chars would also take "inf", "nan" and hex digits.
    size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
        ++pos;
    // The sign is left out of the conversion and applied at the end, since from_chars does not
    // accept a leading plus.
    const size_t numberStart = pos;
    // Counts digits on both sides of the point, so ".5" and "5." pass but a lone "." does not.
    size_t mantissaDigits = 0;
    while (pos < s.size() && _isDigit(s[pos])) {
        ++pos;
        ++mantissaDigits;
    }
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        while (pos < s.size() && _isDigit(s[pos])) {
            ++pos;
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0)
        return std::nullopt;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
            ++pos;
        size_t exponentDigits = 0;
        while (pos < s.size() && _isDigit(s[pos])) {
            ++pos;
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;

    double magnitude = 0;
    const auto res = std::from_chars(s.data() + numberStart, s.data() + s.size(), magnitude,
                                     std::chars_format::general);
    if (res.ec != std::errc{} || res.ptr != s.data() + s.size() || !std::isfinite(magnitude))
        return std::nullopt;
    return s[0] == '-' ? -magnitude : magnitude;
}

} // namespace halvex
