/*
 * Pins the names, number values and equality rules of the printing types that other code can
 * compare, hash or turn into text. Enumerators have two text forms, a qualified one and a bare
 * one, and the lookups by name take the bare one. Printers are compared by value through their
 * name, whereas print sizes held by shared pointer are compared by identity. A record key joins
 * parts of a printer, a size and a mode into one string.
 */
#include "platform/connectivity_status.h"
#include "models/print_types.h"

#include <gtest/gtest.h>

#include <QMetaEnum>
#include <QSet>

#include <unordered_set>

using namespace halvex;

namespace {

TEST(PrintEnums, TextFormsAndNames)
{
    // The enumerators have different types, so each row calls the right overloads while the table
    // is built and keeps only the resulting strings. That lets one loop check them all.
    struct Case {
        QString text;
        QString name;
        QString expectedText;
        QString expectedName;
    };
    const Case cases[] = {
        {toString(PrinterStatus::connected), nameOf(PrinterStatus::connected), "PrinterStatus.connected", "connected"},
        {toString(PrinterStatus::disconnected), nameOf(PrinterStatus::disconnected), "PrinterStatus.disconnected",
         "disconnected"},
        {toString(PrinterStatus::printing), nameOf(PrinterStatus::printing), "PrinterStatus.printing", "printing"},
        {toString(PrinterStatus::error), nameOf(PrinterStatus::error), "PrinterStatus.error", "error"},
        {toString(PrinterChangeType::appeared), nameOf(PrinterChangeType::appeared), "PrinterChangeType.appeared",
         "appeared"},
        {toString(PrinterChangeType::disappeared), nameOf(PrinterChangeType::disappeared),
         "PrinterChangeType.disappeared", "disappeared"},
        {toString(PrinterChangeType::renamed), nameOf(PrinterChangeType::renamed), "PrinterChangeType.renamed",
         "renamed"},
        {toString(PrintOrientation::portrait), nameOf(PrintOrientation::portrait), "PrintOrientation.portrait",
         "portrait"},
        {toString(PrintOrientation::landscape), nameOf(PrintOrientation::landscape), "PrintOrientation.landscape",
         "landscape"},
        {toString(PrintMode::normal), nameOf(PrintMode::normal), "PrintMode.normal", "normal"},
        {toString(PrintMode::strip), nameOf(PrintMode::strip), "PrintMode.strip", "strip"},
        {toString(ConnectivityStatus::unknown), nameOf(ConnectivityStatus::unknown), "ConnectivityStatus.unknown",
         "unknown"},
        {toString(ConnectivityStatus::noNetwork), nameOf(ConnectivityStatus::noNetwork),
         "ConnectivityStatus.noNetwork", "noNetwork"},
        {toString(ConnectivityStatus::noServer), nameOf(ConnectivityStatus::noServer), "ConnectivityStatus.noServer",
         "noServer"},
        {toString(ConnectivityStatus::online), nameOf(ConnectivityStatus::online), "ConnectivityStatus.online",
         "online"},
        {toString(ConnectivityStatus::noInternet), nameOf(ConnectivityStatus::noInternet),
         "ConnectivityStatus.noInternet", "noInternet"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.text, c.expectedText);
        EXPECT_EQ(c.name, c.expectedName);
    }
}

TEST(PrintEnums, PrinterStatusPositionsAreFixed)
{
    // Inserting or reordering enumerators shifts these numbers and fails here, even though the
    // names would still be right.
    EXPECT_EQ(int(PrinterStatus::connected), 0);
    EXPECT_EQ(int(PrinterStatus::disconnected), 1);
    EXPECT_EQ(int(PrinterStatus::printing), 2);
    EXPECT_EQ(int(PrinterStatus::error), 3);
    EXPECT_EQ(int(PrintMode::normal), 0);
    EXPECT_EQ(int(PrintMode::strip), 1);
}

TEST(PrintEnums, FromNameIsExact)
{
    // The match is case-sensitive, takes no surrounding spaces and wants the bare name. Text from
    // nameOf therefore reads back, while the qualified text from toString, such as
    // "PrintMode.strip", gives an empty optional.
    EXPECT_EQ(printModeFromName("normal"), PrintMode::normal);
    EXPECT_EQ(printModeFromName("strip"), PrintMode::strip);
    EXPECT_EQ(printModeFromName("Strip"), std::nullopt);
    EXPECT_EQ(printModeFromName("PrintMode.strip"), std::nullopt);
    EXPECT_EQ(printModeFromName(""), std::nullopt);
    EXPECT_EQ(printerStatusFromName("printing"), PrinterStatus::printing);
    EXPECT_EQ(printerStatusFromName("error"), PrinterStatus::error);
    EXPECT_EQ(printerStatusFromName("offline"), std::nullopt);
    EXPECT_EQ(printOrientationFromName("landscape"), PrintOrientation::landscape);
    EXPECT_EQ(printOrientationFromName("portrait "), std::nullopt);
}

TEST(PrintEnums, KnownToTheMetaObjectSystem)
{
    // Controllers expose these through properties, so Qt must know their names.
    EXPECT_STREQ(QMetaEnum::fromType<PrintMode>().valueToKey(int(PrintMode::strip)), "strip");
    // valueToKey returns a C string, or null for an unknown value; EXPECT_STREQ compares the
    // characters and copes with null.
    EXPECT_STREQ(QMetaEnum::fromType<PrinterStatus>().valueToKey(int(PrinterStatus::error)), "error");
    EXPECT_STREQ(QMetaEnum::fromType<ConnectivityStatus>().valueToKey(int(ConnectivityStatus::noInternet)),
                 "noInternet");
}

TEST(Printer, EqualAndHashedByNameOnly)
{
    // a and b differ in every field but the name, and a and c in the name alone, so a comparison
    // that looked at another field would fail one of the checks below.
    const Printer a{"Studio Printer", false, PrinterStatus::connected};
    const Printer b{"Studio Printer", true, PrinterStatus::error};
    const Printer c{"Other", false, PrinterStatus::connected};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Equal printers must hash alike in both schemes, or the sets below could hold the same name
    // twice.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(std::hash<Printer>{}(a), std::hash<Printer>{}(b));

    // b counts as a duplicate of a in both containers, so three inserts leave two entries.
    QSet<Printer> qset{a, b, c};
    EXPECT_EQ(qset.size(), 2);
    std::unordered_set<Printer> stdset{a, b, c};
    EXPECT_EQ(stdset.size(), 2u);

    // A list compared by value does not see a status change.
    EXPECT_EQ(QList<Printer>({a, c}), QList<Printer>({b, c}));
}

TEST(PrintSize, SameFieldsAreStillDifferentSizes)
{
    // The copy has the same field values but its own address, and comparing shared pointers
    // compares addresses. Code that looks for a chosen size must therefore keep the original
    // pointer; a rebuilt size never matches it.
    const auto a = std::make_shared<const PrintSize>(PrintSize{"4x6", "4x6", 101.6, 152.4});
    const auto b = std::make_shared<const PrintSize>(*a);
    PrintSizePtr same = a;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, same);
}

TEST(PrinterChange, OldNameOnlyWhenGiven)
{
    // Leaving out the third member leaves the optional empty, which stays distinct from a given
    // but empty old name.
    const PrinterChange appeared{PrinterChangeType::appeared, Printer{"P"}};
    EXPECT_FALSE(appeared.oldName.has_value());
    const PrinterChange renamed{PrinterChangeType::renamed, Printer{"New"}, QStringLiteral("Old")};
    EXPECT_EQ(renamed.oldName, QStringLiteral("Old"));
}

TEST(PrinterOption, TextForm)
{
    struct Case {
        PrinterOption option;
        QString text;
    };
    // The default value is quoted and the listed values are not; an empty list still prints its
    // brackets. The label "Cut %1" must come through unchanged: filling a template with chained
    // QString::arg calls would put the next argument into that marker.
    const Case cases[] = {
        {{"PageSize", "Media Size", "4x6", {"4x6", "5x7", "6x8"}},
         R"({Property: "PageSize", Label: "Media Size", Default Value: "4x6", Values: [4x6, 5x7, 6x8]})"},
        {{"Finish", "Finish", "Glossy", {"Glossy"}},
         R"({Property: "Finish", Label: "Finish", Default Value: "Glossy", Values: [Glossy]})"},
        {{"Cut", "Cut %1", "", {}}, R"({Property: "Cut", Label: "Cut %1", Default Value: "", Values: []})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.option.toString(), c.text);
}

TEST(RecordKey, JoinsNameKeywordAndMode)
{
    const Printer printer{"Studio Printer", false, PrinterStatus::connected};
    // The two texts differ on purpose: the key takes "4x6", not "4x6 (Borderless)". The mode goes
    // in by its bare name, so strip and normal prints of one size get separate keys.
    const PrintSize size{"4x6 (Borderless)", "4x6", 101.6, 152.4};
    EXPECT_EQ(recordKey(printer, size, PrintMode::strip), "Studio Printer/4x6/strip");
    EXPECT_EQ(recordKey(printer, size, PrintMode::normal), "Studio Printer/4x6/normal");
}

TEST(PrinterStatus, UsableWhenConnectedOrPrinting)
{
    // A busy printer still counts as usable, so a test for connected alone would be too narrow.
    EXPECT_TRUE(isUsable(PrinterStatus::connected));
    EXPECT_TRUE(isUsable(PrinterStatus::printing));
    EXPECT_FALSE(isUsable(PrinterStatus::disconnected));
    EXPECT_FALSE(isUsable(PrinterStatus::error));
}

} // namespace
