/*
 * Pins the text that doubles turn into and the text that turns back into numbers, with tables of
 * input and expected result run in loops. The formatter and the parser for doubles are also
 * checked as a pair, since a finite value must survive the trip through text unchanged. Both
 * parsers answer unusable text with an empty optional, while the fixed-decimals formatter throws
 * on a bad decimal count. The EXPECT checks let a table run to its end after a failing row, and
 * the streamed input names that row.
 */
#include "models/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace halvex;

namespace {

struct DoubleCase {
    double value;
    const char *text;
};

TEST(FormatDouble, ShortestRoundTripWithAtLeastOneDecimal)
{
    // Digits stay plain up to 1e20 and down to 0.000001, and an exponent appears at 1e21 and at
    // 1e-7. 0.1 + 0.2 needs 17 significant digits, because "0.3" would read back as a different
    // double.
    const DoubleCase cases[] = {
        {2.0, "2.0"},
        {1.25, "1.25"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-3.5, "-3.5"},
        {10.0, "10.0"},
        {1.005, "1.005"},
        {0.1 + 0.2, "0.30000000000000004"},
        {25.4 * 0.35277777777777775, "8.960555555555555"},
        {4.0 * 25.4, "101.6"},
        {123456789.0, "123456789.0"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1e+21"},
        {1.5e22, "1.5e+22"},
        {0.000001, "0.000001"},
        {0.0000012, "0.0000012"},
        {1e-7, "1e-7"},
        {-2.5e-8, "-2.5e-8"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    // Comparing text keeps -0.0 apart from 0.0 and lets NaN match, which == on doubles would not
    // do.
    for (const auto &c : cases)
        EXPECT_EQ(formatDouble(c.value).toStdString(), c.text) << "value " << c.value;
}

TEST(FormatDouble, ReadsBackAsTheSameNumber)
{
    // 5e-324 and 1.7976931348623157e308 are the smallest positive and the largest finite double,
    // so lost digits at either end of the range show up here.
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e5, 5e-324, 1.7976931348623157e308, 8.960555555555556}) {
        const auto text = formatDouble(v);
        const auto back = parseDecimalDouble(text);
        // Must stop the test when empty, since dereferencing an empty optional is undefined
        // behaviour.
        ASSERT_TRUE(back.has_value()) << text.toStdString();
        EXPECT_EQ(*back, v) << text.toStdString();
    }
}

struct FixedCase {
    double value;
    int decimals;
    const char *text;
};

TEST(FormatFixed, RoundsTheExactStoredValueWithTiesAwayFromZero)
{
    // Rounding has to look at the stored value itself, not at a scaled copy: 2.675 * 100 comes out
    // as exactly 267.5 in double arithmetic and would round to 2.68 instead of 2.67.
    const FixedCase cases[] = {
        {1.5, 2, "1.50"},
        {3.0, 2, "3.00"},
        {10.0, 2, "10.00"},
        {0.125, 2, "0.13"},    // exact tie: away from zero, not to even
        {-0.125, 2, "-0.13"},  // ... on both sides
        {0.375, 2, "0.38"},
        {1.005, 2, "1.00"},    // stored just below 1.005
        {1.015, 2, "1.01"},    // stored just below 1.015
        {1.025, 2, "1.02"},    // stored just below 1.025
        {2.675, 2, "2.67"},
        {0.995, 2, "0.99"},    // stored just below
        {9.995, 2, "9.99"},    // stored just below
        {9.9951, 2, "10.00"},  // carry into a new digit
        {99.996, 2, "100.00"},
        {0.0, 2, "0.00"},
        {-0.0, 2, "0.00"},
        {-0.001, 2, "0.00"},   // no "-0.00"
        {-1.5, 2, "-1.50"},
        {2.5, 0, "3"},
        {-2.5, 0, "-3"},
        {0.25, 1, "0.3"},
        {2.45, 1, "2.5"},      // stored just above 2.45
        {1e22, 2, "10000000000000000000000.00"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
        {std::numeric_limits<double>::infinity(), 2, "Infinity"},
        {-std::numeric_limits<double>::infinity(), 2, "-Infinity"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatFixed(c.value, c.decimals).toStdString(), c.text) << "value " << c.value;
}

TEST(FormatFixed, RejectsAnUnreasonableNumberOfDecimals)
{
    EXPECT_THROW((void)formatFixed(1.0, -1), std::invalid_argument);
    EXPECT_THROW((void)formatFixed(1.0, 21), std::invalid_argument);
}

TEST(ParseDecimalInt, AcceptsOnlyDecimalIntegers)
{
    struct Case {
        const char *text;
        std::optional<int> value;
    };
    // Spaces around the number and one sign are allowed, but everything else must be digits, so
    // "12abc" gives nothing rather than 12. Values beyond int are refused, not clamped. The lowest
    // int is written as a subtraction because 2147483648 does not fit an int.
    const Case cases[] = {
        {"5", 5},
        {"-12", -12},
        {"+7", 7},
        {" 42 ", 42},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"5.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseDecimalInt(QString::fromUtf8(c.text)), c.value) << '"' << c.text << '"';
}

TEST(ParseDecimalDouble, AcceptsFiniteDecimalNumbers)
{
    struct Case {
        const char *text;
        std::optional<double> value;
    };
    // A digit on one side of the point is enough, but a lone point is not. "1e400" is refused
    // because it overflows a double. "NaN" and "Infinity" are refused too, so what formatDouble
    // writes for non-finite values does not read back.
    const Case cases[] = {
        {"1.5", 1.5},
        {"-2", -2.0},
        {"+0.25", 0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"2.5E-1", 0.25},
        {" 3.00 ", 3.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e", std::nullopt},
        {"1,5", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"Infinity", std::nullopt},
        {"0x1p3", std::nullopt},
        {"1e400", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseDecimalDouble(QString::fromUtf8(c.text)), c.value) << '"' << c.text << '"';
}

} // namespace
