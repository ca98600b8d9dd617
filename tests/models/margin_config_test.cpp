#include "models/margin_config.h"

#include <gtest/gtest.h>

#include <QSet>

#include <limits>
#include <type_traits>
#include <unordered_set>

using namespace halvex;
using Json = nlohmann::ordered_json;

namespace {

// Pixel arguments take whole numbers only; millimetre arguments take any number.
static_assert(!std::is_convertible_v<double, FieldChange<int>>);
static_assert(std::is_convertible_v<int, FieldChange<int>>);
static_assert(std::is_convertible_v<int, FieldChange<double>>);
static_assert(std::is_convertible_v<std::nullopt_t, FieldChange<double>>);

const MarginConfig full{
    .scalePixels = 5,
    .offsetXPixels = -3,
    .offsetYPixels = 0,
    .topMm = 1.5,
    .bottomMm = 0.0,
    .leftMm = 2.25,
    .rightMm = -1.0,
    .bleedHorizontalMm = 0.125,
    .bleedVerticalMm = 1.005,
    .offsetXMm = 10.0,
    .offsetYMm = -0.5,
};

TEST(MarginConfig, EmptyConfig)
{
    const MarginConfig empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isSimpleMode());
    EXPECT_FALSE(empty.hasOffset());
    EXPECT_EQ(empty.toJson().dump(), "{}");
    EXPECT_TRUE(empty.toUnixOptionsMap().empty());
    EXPECT_EQ(empty.toString(), "MarginConfig(top: nullmm, bottom: nullmm, left: nullmm, right: nullmm)");
    // A field set to 0 is not unset.
    EXPECT_FALSE(MarginConfig{.topMm = 0.0}.isEmpty());
    EXPECT_FALSE(MarginConfig{.offsetYPixels = 0}.isEmpty());
}

TEST(MarginConfig, TextForms)
{
    struct Case {
        MarginConfig config;
        const char *text;
    };
    const Case cases[] = {
        {{.offsetXPixels = 3}, "MarginConfig.simple(scale: nullpx, x: 3px, y: nullpx)"},
        {{.scalePixels = 5, .offsetXPixels = -2, .offsetYPixels = 0, .topMm = 4.0},
         "MarginConfig.simple(scale: 5px, x: -2px, y: 0px)"},
        {{.topMm = 2.0, .bottomMm = 1.25, .leftMm = 0.0, .rightMm = 0.1},
         "MarginConfig(top: 2.0mm, bottom: 1.25mm, left: 0.0mm, right: 0.1mm)"},
        // Zero bleed and zero offsets are left out.
        {{.topMm = 0.0, .bleedHorizontalMm = 0.0, .bleedVerticalMm = 0.0, .offsetXMm = 0.0, .offsetYMm = 0.0},
         "MarginConfig(top: 0.0mm, bottom: nullmm, left: nullmm, right: nullmm)"},
        // One non-zero bleed shows both, the other as null.
        {{.bleedVerticalMm = 1.5},
         "MarginConfig(top: nullmm, bottom: nullmm, left: nullmm, right: nullmm, bleedH: nullmm, bleedV: 1.5mm)"},
        {{.bleedHorizontalMm = 2.0, .bleedVerticalMm = 0.0},
         "MarginConfig(top: nullmm, bottom: nullmm, left: nullmm, right: nullmm, bleedH: 2.0mm, bleedV: 0.0mm)"},
        {{.offsetYMm = -0.5},
         "MarginConfig(top: nullmm, bottom: nullmm, left: nullmm, right: nullmm, offsetX: nullmm, offsetY: -0.5mm)"},
        {{.topMm = 1.0, .bottomMm = 1.0, .leftMm = 1.0, .rightMm = 1.0, .bleedHorizontalMm = 0.3,
          .bleedVerticalMm = 0.3, .offsetXMm = 1.5, .offsetYMm = 0.0},
         "MarginConfig(top: 1.0mm, bottom: 1.0mm, left: 1.0mm, right: 1.0mm, bleedH: 0.3mm, bleedV: 0.3mm, "
         "offsetX: 1.5mm, offsetY: 0.0mm)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.config.toString().toStdString(), c.text);
}

TEST(MarginConfig, HasOffsetCountsOnlyNonZeroMillimetreOffsets)
{
    EXPECT_TRUE((MarginConfig{.offsetXMm = 0.1}.hasOffset()));
    EXPECT_TRUE((MarginConfig{.offsetXMm = 0.0, .offsetYMm = -2.0}.hasOffset()));
    EXPECT_FALSE((MarginConfig{.offsetXMm = 0.0, .offsetYMm = 0.0}.hasOffset()));
    EXPECT_FALSE((MarginConfig{.offsetXPixels = 10, .offsetYPixels = 10}.hasOffset()));
}

TEST(MarginConfig, JsonFormHoldsSetFieldsInOrderWithTheirTypes)
{
    EXPECT_EQ(full.toJson().dump(),
              R"({"scalePixels":5,"offsetXPixels":-3,"offsetYPixels":0,"topMm":1.5,"bottomMm":0.0,)"
              R"("leftMm":2.25,"rightMm":-1.0,"bleedHorizontalMm":0.125,"bleedVerticalMm":1.005,)"
              R"("offsetXMm":10.0,"offsetYMm":-0.5})");
    EXPECT_EQ((MarginConfig{.offsetXPixels = 2, .rightMm = 3.0}.toJson().dump()),
              R"({"offsetXPixels":2,"rightMm":3.0})");
    EXPECT_EQ(MarginConfig::fromJson(full.toJson()), full);
}

TEST(MarginConfig, FromJsonConvertsNumbers)
{
    const auto config = MarginConfig::fromJson(Json::parse(
        R"({"scalePixels":4.9,"offsetXPixels":-4.9,"offsetYPixels":7,"topMm":3,"bottomMm":null,"leftMm":0.5,)"
        R"("unknown":"x"})"));
    EXPECT_EQ(config.scalePixels, 4);
    EXPECT_EQ(config.offsetXPixels, -4);  // towards zero
    EXPECT_EQ(config.offsetYPixels, 7);
    ASSERT_TRUE(config.topMm.has_value());
    EXPECT_EQ(*config.topMm, 3.0);
    EXPECT_EQ(config.toJson().dump(),
              R"({"scalePixels":4,"offsetXPixels":-4,"offsetYPixels":7,"topMm":3.0,"leftMm":0.5})");
    EXPECT_FALSE(config.bottomMm.has_value());
    EXPECT_TRUE(MarginConfig::fromJson(Json::object()).isEmpty());
}

TEST(MarginConfig, FromJsonRejectsOtherTypes)
{
    const char *bad[] = {
        R"({"topMm":"2.0"})",
        R"({"topMm":true})",
        R"({"scalePixels":"5"})",
        R"({"offsetYMm":[1]})",
        R"({"bleedVerticalMm":{}})",
        R"({"scalePixels":1e30})",
        R"({"offsetXPixels":-9999999999})",
        R"([])",
        R"(null)",
        R"("topMm")",
    };
    for (const char *text : bad)
        EXPECT_THROW((void)MarginConfig::fromJson(Json::parse(text)), MarginConfigTypeError) << text;
}

TEST(MarginConfig, OptionFormHoldsSetFieldsInOrder)
{
    const UnixOptionList expected{
        {"scale", "5"},           {"offset-x-px", "-3"},    {"offset-y-px", "0"},
        {"page-top", "1.50"},     {"page-bottom", "0.00"},  {"page-left", "2.25"},
        {"page-right", "-1.00"},  {"bleed-horizontal", "0.13"}, {"bleed-vertical", "1.00"},
        {"offset-x", "10.00"},    {"offset-y", "-0.50"},
    };
    EXPECT_EQ(full.toUnixOptionsMap(), expected);
    EXPECT_EQ((MarginConfig{.topMm = 1.005}.toUnixOptionsMap()), (UnixOptionList{{"page-top", "1.00"}}));
    EXPECT_EQ((MarginConfig{.topMm = 10.0}.toUnixOptionsMap()), (UnixOptionList{{"page-top", "10.00"}}));
    EXPECT_EQ((MarginConfig{.topMm = 3.0}.toUnixOptionsMap()), (UnixOptionList{{"page-top", "3.00"}}));
}

TEST(MarginConfig, FromOptionTexts)
{
    const QMap<QString, QString> options{
        {"scale", "5"},           {"offset-x-px", "-3"},   {"offset-y-px", " 0 "},
        {"page-top", "1.50"},     {"page-bottom", "0"},    {"page-left", "2.25"},
        {"page-right", "-1.00"},  {"bleed-horizontal", ".5"}, {"bleed-vertical", "1e-1"},
        {"offset-x", "10"},       {"offset-y", "-0.50"},   {"PageSize", "4x6"},
        {"ColorModel", "RGB"},
    };
    const MarginConfig expected{
        .scalePixels = 5, .offsetXPixels = -3, .offsetYPixels = 0, .topMm = 1.5, .bottomMm = 0.0,
        .leftMm = 2.25, .rightMm = -1.0, .bleedHorizontalMm = 0.5, .bleedVerticalMm = 0.1,
        .offsetXMm = 10.0, .offsetYMm = -0.5,
    };
    EXPECT_EQ(MarginConfig::fromUnixOptionsMap(options), expected);
    EXPECT_TRUE(MarginConfig::fromUnixOptionsMap(QMap<QString, QString>{{"PageSize", "4x6"}}).isEmpty());

    // Round trip through the option form keeps values to two decimals.
    QMap<QString, QString> written;
    for (const auto &[key, value] : full.toUnixOptionsMap())
        written.insert(key, value);
    const auto back = MarginConfig::fromUnixOptionsMap(written);
    EXPECT_EQ(back.scalePixels, 5);
    EXPECT_EQ(back.bleedHorizontalMm, 0.13);
    EXPECT_EQ(back.bleedVerticalMm, 1.0);
}

TEST(MarginConfig, UnreadablePixelTextLeavesFieldUnsetButMillimetreTextFails)
{
    for (const char *text : {"abc", "", "5.5", "1e2", "0x10"}) {
        const auto config = MarginConfig::fromUnixOptionsMap(
            QMap<QString, QString>{{"scale", text}, {"offset-x-px", text}, {"page-top", "2"}});
        EXPECT_FALSE(config.scalePixels.has_value()) << text;
        EXPECT_FALSE(config.offsetXPixels.has_value()) << text;
        EXPECT_EQ(config.topMm, 2.0);
    }
    for (const char *key : {"page-top", "page-right", "bleed-vertical", "offset-y"}) {
        for (const char *text : {"abc", "", "1,5", "NaN", "Infinity"}) {
            EXPECT_THROW((void)MarginConfig::fromUnixOptionsMap(QMap<QString, QString>{{key, text}}),
                         MarginConfigFormatError)
                << key << "=" << text;
        }
    }
}

TEST(MarginConfig, FromStoredOptionRecord)
{
    // Imported records may hold numbers and booleans; they are read through their text form.
    const auto record = Json::parse(
        R"({"PageSize":"4x6","Glossy":true,"scale":4,"offset-x-px":2.0,"offset-y-px":null,)"
        R"("page-top":"1.25","page-left":3,"page-right":2.5,"bleed-horizontal":null})");
    const auto config = MarginConfig::fromUnixOptionsMap(record);
    EXPECT_EQ(config, (MarginConfig{.scalePixels = 4, .topMm = 1.25, .leftMm = 3.0, .rightMm = 2.5}));

    EXPECT_THROW((void)MarginConfig::fromUnixOptionsMap(Json::parse(R"({"page-bottom":true})")),
                 MarginConfigFormatError);
    EXPECT_THROW((void)MarginConfig::fromUnixOptionsMap(Json::parse(R"({"offset-x":[1]})")),
                 MarginConfigFormatError);
    EXPECT_THROW((void)MarginConfig::fromUnixOptionsMap(Json::parse("[]")), MarginConfigTypeError);
}

TEST(MarginConfig, CopyWithKeepsClearsOrReplaces)
{
    EXPECT_EQ(full.copyWith(), full);
    EXPECT_EQ(full.copyWith({}), full);

    const auto cleared = full.copyWith({.topMm = std::nullopt});
    EXPECT_FALSE(cleared.topMm.has_value());
    EXPECT_EQ(cleared.copyWith({.topMm = 1.5}), full);

    const MarginConfig advanced{.topMm = 2.0};
    const auto simple = advanced.copyWith({.scalePixels = 5});
    EXPECT_EQ(simple.toString(), "MarginConfig.simple(scale: 5px, x: nullpx, y: nullpx)");
    EXPECT_EQ(simple.topMm, 2.0);

    const auto several = full.copyWith({.offsetXPixels = std::nullopt, .leftMm = 3, .offsetYMm = 0.25});
    EXPECT_FALSE(several.offsetXPixels.has_value());
    EXPECT_EQ(several.leftMm, 3.0);
    EXPECT_EQ(several.offsetYMm, 0.25);
    EXPECT_EQ(several.scalePixels, 5);
    EXPECT_EQ(several.rightMm, -1.0);

    // An optional argument carries its own state: a value replaces, none clears.
    std::optional<int> none;
    std::optional<double> some = 4.5;
    const auto fromOptionals = full.copyWith({.scalePixels = none, .topMm = some});
    EXPECT_FALSE(fromOptionals.scalePixels.has_value());
    EXPECT_EQ(fromOptionals.topMm, 4.5);
}

TEST(MarginConfig, MergeLaysSetFieldsOfTheOtherOverThisOne)
{
    const MarginConfig base{.topMm = 2.0, .bottomMm = 1.0};
    EXPECT_EQ(base.mergeWith(MarginConfig{}), base);
    EXPECT_EQ(base.mergeWith(MarginConfig{.topMm = 0.0}), (MarginConfig{.topMm = 0.0, .bottomMm = 1.0}));
    EXPECT_EQ(base.mergeWith(MarginConfig{.scalePixels = 3, .leftMm = 4.0}),
              (MarginConfig{.scalePixels = 3, .topMm = 2.0, .bottomMm = 1.0, .leftMm = 4.0}));
    EXPECT_EQ(MarginConfig{}.mergeWith(full), full);
}

TEST(MarginConfig, MmToPixels)
{
    struct Case {
        double mm;
        double dpi;
        int pixels;
    };
    const Case cases[] = {
        {25.4, 300, 300},
        {1, 0, 0},
        {1, -300, 0},
        {-1, 300, -12},
        {1, 300, 12},        // 11.81
        {2, 300, 24},        // 23.62
        {25.4, 0.5, 1},      // exactly 0.5: away from zero
        {-25.4, 2.5, -3},    // exactly -2.5: away from zero
        {0, 600, 0},
        {101.6, 600, 2400},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MarginConfig::mmToPixels(c.mm, c.dpi), c.pixels) << c.mm << " mm at " << c.dpi << " dpi";

    EXPECT_THROW((void)MarginConfig::mmToPixels(std::numeric_limits<double>::quiet_NaN(), 300), std::domain_error);
    EXPECT_THROW((void)MarginConfig::mmToPixels(1e300, 300), std::domain_error);
    EXPECT_THROW((void)MarginConfig::mmToPixels(1, std::numeric_limits<double>::quiet_NaN()), std::domain_error);
}

TEST(MarginConfig, EqualityAndHash)
{
    const MarginConfig a{.topMm = 2.0, .leftMm = 1.0};
    const MarginConfig b{.topMm = 2.0, .leftMm = 1.0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(std::hash<MarginConfig>{}(a), std::hash<MarginConfig>{}(b));

    // Unset is only equal to unset, never to 0.
    EXPECT_NE(MarginConfig{}, MarginConfig{.topMm = 0.0});
    EXPECT_NE(MarginConfig{.scalePixels = 0}, MarginConfig{});
    EXPECT_NE(qHash(MarginConfig{}), qHash(MarginConfig{.topMm = 0.0}));
    // The same value in another field is another config.
    EXPECT_NE((MarginConfig{.topMm = 1.0}), (MarginConfig{.bottomMm = 1.0}));
    EXPECT_NE(qHash(MarginConfig{.topMm = 1.0}), qHash(MarginConfig{.bottomMm = 1.0}));

    // -0.0 == 0.0, so they must hash alike.
    EXPECT_EQ((MarginConfig{.topMm = -0.0}), (MarginConfig{.topMm = 0.0}));
    EXPECT_EQ(qHash(MarginConfig{.topMm = -0.0}), qHash(MarginConfig{.topMm = 0.0}));

    QSet<MarginConfig> qset{a, b, full, MarginConfig{}};
    EXPECT_EQ(qset.size(), 3);
    std::unordered_set<MarginConfig> stdset{a, b, full, MarginConfig{}};
    EXPECT_EQ(stdset.size(), 3u);
}

} // namespace
