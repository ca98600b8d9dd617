// Printer configuration export and import over a real database file (no CUPS needed).
#include "db/database.h"
#include "printing/printer_config.h"
#include "printing/printers.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using db::Json;

namespace {

// Exports printer settings from five stores into one JSON configuration and imports such a
// configuration back, on a database file in a fresh directory. Tests write records directly, run
// the export or import, and read the stores again. An import has three outcomes: nothing returned
// on success, a message when the platform does not fit, and an exception when a value has the
// wrong type. In the last two the stores must stay exactly as they were, which is checked by
// comparing snapshots of all five.
class PrinterConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString dir = freshDir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Kept in a member because one test closes the database and opens the same file again.
        path = dir + QStringLiteral("/.halvex.db");
        database = await(db::Database::open(path));
    }
    void TearDown() override
    {
        // Empty if opening failed in the setup; the teardown still runs then.
        if (database)
            await(database->close());
    }

    // A missing record comes back as JSON null, which is what the is_null() checks rely on.
    Json get(const QString &store, const QString &key)
    {
        const db::Value v = await(database->get(store, key));
        return v ? *v : Json();
    }
    void put(const QString &store, const QString &key, Json value)
    {
        await(database->put(store, key, std::move(value)));
    }
    Json exportOf(const QString &printer) { return await(exportPrinterConfig(database, printer)); }
    // The target printer is passed separately from the configuration, so the two may name
    // different printers.
    std::optional<QString> importInto(const QString &printer, Json config)
    {
        return await(importPrinterConfig(database, printer, std::move(config)));
    }
    // Every record of the five stores, for "nothing changed" checks.
    Json snapshot()
    {
        Json all = Json::object();
        for (const QString &store : {printerOptionsStore, printerOptionsModifiedStore, printerDisabledSizesStore,
                                     printerRotateLandscapeStore, printerRotatePortraitStore}) {
            // Starts as an empty object, so an empty store is part of the snapshot and a record
            // added to it later makes a difference.
            Json records = Json::object();
            for (const auto &r : await(database->find(store)))
                records[r.key.toStdString()] = *r.value;
            all[store.toStdString()] = records;
        }
        return all;
    }

    QString path;
    std::shared_ptr<db::Database> database;
};

// The space matters: other tests' keys use "Studio" alone and "Studio Printer 2" to catch careless
// name matching.
const QString studio = QStringLiteral("Studio Printer");

} // namespace

TEST_F(PrinterConfigTest, PrinterWithoutSettings)
{
    // Compared as text to pin the order of the members too. Settings that were never stored are
    // left out, but "options" is there even when empty.
    EXPECT_EQ(exportOf(studio).dump(), R"({"printer":"Studio Printer","platform":")" + printerConfigPlatform.toStdString()
                                           + R"(","options":{}})");
}

TEST_F(PrinterConfigTest, ExportInOrderAndOnlyThisPrinter)
{
    // Stored in the reverse of the expected order: the export lists "5x7/normal" first because it
    // follows the keys, not the time of writing.
    put(printerOptionsStore, studio + QStringLiteral("/w288h432/strip"), Json{{"Cutter", "Cut2Inch"}});
    put(printerOptionsStore, studio + QStringLiteral("/5x7/normal"), Json{{"Finish", "Matte"}, {"page-top", "3.00"}});
    // Begins with the whole printer name but is another printer. The next key is the opposite
    // case, a shorter name. Only keys with the name directly followed by a slash belong to the
    // export.
    put(printerOptionsStore, studio + QStringLiteral(" 2/5x7/normal"), Json{{"Finish", "Glossy"}});
    put(printerOptionsStore, QStringLiteral("Studio/5x7/normal"), Json{{"Finish", "Luster"}});
    // A braced list with one element makes an array of one, not a plain string, as the expected
    // text shows.
    put(printerDisabledSizesStore, studio, Json{"Strip2x6/normal"});
    put(printerRotateLandscapeStore, studio, true);
    put(printerRotatePortraitStore, studio, false);
    // The flag says who set the options here and is not part of a configuration, so it is missing
    // from the expected text.
    put(printerOptionsModifiedStore, studio, true);

    const Json config = exportOf(studio);
    EXPECT_EQ(config.dump(), R"({"printer":"Studio Printer","platform":")" + printerConfigPlatform.toStdString()
                                 + R"(","rotateLandscapeImages":true,"disabledSizes":["Strip2x6/normal"],)"
                                   R"("options":{"5x7/normal":{"Finish":"Matte","page-top":"3.00"},)"
                                   R"("w288h432/strip":{"Cutter":"Cut2Inch"}}})");
}

TEST_F(PrinterConfigTest, RotationFlagsStoredFalseAreLeftOut)
{
    put(printerRotateLandscapeStore, studio, false);
    put(printerRotatePortraitStore, studio, false);
    const Json config = exportOf(studio);
    EXPECT_FALSE(config.contains("rotateLandscapeImages"));
    EXPECT_FALSE(config.contains("rotatePortraitImages"));
}

TEST_F(PrinterConfigTest, ExportThenImportUnderAnotherName)
{
    // Numbers kept as text, such as "4", must come back as text and not as JSON numbers.
    put(printerOptionsStore, studio + QStringLiteral("/w288h432/normal"),
        Json{{"Finish", "Matte"}, {"scale", "4"}, {"bleed-horizontal", "1.50"}});
    put(printerOptionsStore, studio + QStringLiteral("/w288h432/strip"), Json{{"Cutter", "Cut2Inch"}});
    put(printerDisabledSizesStore, studio, Json{"5x7/strip", "w432h576/normal"});
    put(printerRotateLandscapeStore, studio, true);
    put(printerRotatePortraitStore, studio, true);

    // Through the file form, as an operator copies it to another computer.
    const QByteArray file = encodePrinterConfig(exportOf(studio));
    EXPECT_FALSE(file.contains('\n'));
    const QString other = QStringLiteral("Lab Printer");
    // The file still names the original printer; the records go to the name passed in.
    EXPECT_EQ(importInto(other, decodePrinterConfig(file)), std::nullopt);

    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(get(printerOptionsStore, other + QStringLiteral("/w288h432/normal")),
              (Json{{"Finish", "Matte"}, {"scale", "4"}, {"bleed-horizontal", "1.50"}}));
    EXPECT_EQ(get(printerOptionsStore, other + QStringLiteral("/w288h432/strip")), (Json{{"Cutter", "Cut2Inch"}}));
    EXPECT_EQ(get(printerDisabledSizesStore, other), (Json{"5x7/strip", "w432h576/normal"}));
    EXPECT_EQ(get(printerRotateLandscapeStore, other), Json(true));
    EXPECT_EQ(get(printerRotatePortraitStore, other), Json(true));
    EXPECT_TRUE(get(printerOptionsModifiedStore, other).is_null()) << "import leaves the modified flag to its caller";

    // The exported configuration of the copy is the original's under the new name.
    Json copy = exportOf(other);
    // The printer name is the one member that has to differ, so with it replaced the two exports
    // must be equal.
    copy["printer"] = studio.toStdString();
    EXPECT_EQ(copy, exportOf(studio));

    // And it survives a restart of the database.
    await(database->close());
    // Read back from the file and not from the closed object's memory. The new database takes the
    // member's place, so the teardown closes this one.
    database = await(db::Database::open(path));
    copy = exportOf(other);
    copy["printer"] = studio.toStdString();
    EXPECT_EQ(copy, exportOf(studio));
}

TEST_F(PrinterConfigTest, ImportAddsAndReplacesButNeverRemoves)
{
    put(printerOptionsStore, studio + QStringLiteral("/w288h432/normal"), Json{{"Finish", "Matte"}});
    // Its "page-top" is not in the configuration below and must be gone after the import, since
    // the whole record is replaced.
    put(printerOptionsStore, studio + QStringLiteral("/5x7/normal"), Json{{"Finish", "Glossy"}, {"page-top", "2.00"}});
    put(printerDisabledSizesStore, studio, Json{"5x7/strip"});
    put(printerRotatePortraitStore, studio, true);

    // The printer and driver names in it have no effect on where the records go. A rotation flag
    // of null counts as not given, while false is a value to store. Option values may be text,
    // numbers or booleans and keep their type.
    const Json config = {{"printer", "Somebody Else"},
                         {"platform", printerConfigPlatform.toStdString()},
                         {"driverName", "whatever"},
                         {"rotateLandscapeImages", false},
                         {"rotatePortraitImages", nullptr},
                         {"options", {{"5x7/normal", {{"Finish", "Luster"}, {"scale", 3}, {"Borderless", true}}}}}};
    EXPECT_EQ(importInto(studio, config), std::nullopt);

    EXPECT_EQ(get(printerOptionsStore, studio + QStringLiteral("/5x7/normal")),
              (Json{{"Finish", "Luster"}, {"scale", 3}, {"Borderless", true}}))
        << "a named record is replaced, not merged";
    EXPECT_EQ(get(printerOptionsStore, studio + QStringLiteral("/w288h432/normal")), (Json{{"Finish", "Matte"}}));
    EXPECT_EQ(get(printerDisabledSizesStore, studio), (Json{"5x7/strip"}));
    EXPECT_EQ(get(printerRotateLandscapeStore, studio), Json(false)) << "false is stored";
    EXPECT_EQ(get(printerRotatePortraitStore, studio), Json(true)) << "null leaves the flag";
    EXPECT_TRUE(get(printerOptionsStore, QStringLiteral("Somebody Else/5x7/normal")).is_null());

    // Empty options and an empty disabled list: the list is stored, the options stay.
    EXPECT_EQ(importInto(studio, Json{{"platform", printerConfigPlatform.toStdString()},
                                      {"options", Json::object()},
                                      {"disabledSizes", Json::array()}}),
              std::nullopt);
    // An empty list replaces the stored one, which enables every size again. Empty options name no
    // record, so none is touched.
    EXPECT_EQ(get(printerDisabledSizesStore, studio), Json::array());
    EXPECT_EQ(get(printerOptionsStore, studio + QStringLiteral("/w288h432/normal")), (Json{{"Finish", "Matte"}}));
}

TEST_F(PrinterConfigTest, OtherPlatformIsRefusedWithoutWriting)
{
    put(printerOptionsStore, studio + QStringLiteral("/w288h432/normal"), Json{{"Finish", "Matte"}});
    const Json before = snapshot();
    const Json options = {{"w288h432/normal", {{"Finish", "Glossy"}}}};
    // Besides a foreign platform name this covers a missing one, one that is not text, and a
    // configuration that is not an object at all. They get the same message and no exception, so
    // the platform is checked before the types of the other members.
    const Json refused[] = {
        {{"platform", "windows"}, {"options", options}},
        {{"platform", printerConfigPlatform == QLatin1String("macos") ? "linux" : "macos"}, {"options", options}},
        {{"options", options}},
        {{"platform", 1}, {"options", options}},
        Json::array(),
    };
    for (const Json &config : refused) {
        EXPECT_EQ(importInto(studio, config), QStringLiteral("Configuration is not for on this platform")) << config.dump();
        // Compares all five stores, so a stray write to any of them is noticed, not only one to
        // the options.
        EXPECT_EQ(snapshot(), before) << config.dump();
    }
}

TEST_F(PrinterConfigTest, WrongTypesFailAndWriteNothing)
{
    put(printerOptionsStore, studio + QStringLiteral("/w288h432/normal"), Json{{"Finish", "Matte"}});
    const Json before = snapshot();
    const std::string platform = printerConfigPlatform.toStdString();
    // Valid, and different from the stored "Matte", so options written before a later member fails
    // would show in the snapshot.
    const Json good = {{"w288h432/normal", {{"Finish", "Glossy"}}}};
    // The fourth entry holds a valid record and a broken one: with "Glossy" already written for
    // the first, the comparison would fail, so everything has to be checked before the first
    // write. Missing options are an error although empty ones are accepted, and neither "true" nor
    // 1 passes for a boolean.
    const Json bad[] = {
        {{"platform", platform}},
        {{"platform", platform}, {"options", nullptr}},
        {{"platform", platform}, {"options", Json::array()}},
        {{"platform", platform}, {"options", {{"w288h432/normal", {{"Finish", "Glossy"}}}, {"5x7/normal", "Matte"}}}},
        {{"platform", platform}, {"options", {{"5x7/normal", {{"Finish", nullptr}}}}}},
        {{"platform", platform}, {"options", good}, {"disabledSizes", "5x7/normal"}},
        {{"platform", platform}, {"options", good}, {"rotateLandscapeImages", "true"}},
        {{"platform", platform}, {"options", good}, {"rotatePortraitImages", 1}},
    };
    for (const Json &config : bad) {
        EXPECT_THROW(importInto(studio, config), PrinterConfigError) << config.dump();
        EXPECT_EQ(snapshot(), before) << config.dump();
    }
}

TEST_F(PrinterConfigTest, FileForm)
{
    // The accented letter must be written as it is, in UTF-8, and not as an escape sequence.
    const Json config = {{"printer", "Café Printer"}, {"platform", "linux"}, {"options", Json::object()}};
    const QByteArray text = encodePrinterConfig(config);
    EXPECT_EQ(text, QByteArray(R"({"printer":"Café Printer","platform":"linux","options":{}})"));
    EXPECT_EQ(decodePrinterConfig(text), config);
    EXPECT_THROW((void)decodePrinterConfig("not json"), PrinterConfigError);
    // Valid JSON, but a configuration must be an object, so it fails in the same way as text that
    // can't be parsed.
    EXPECT_THROW((void)decodePrinterConfig("[1, 2]"), PrinterConfigError);
    EXPECT_EQ(printerConfigFileExtension, QStringLiteral(".pcfg"));
}
