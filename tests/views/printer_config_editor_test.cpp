// The printer configuration screen's edit buffer over the private cupsd's photo printer and
// a fresh database: what counts as a change, what a save writes, export, import and reset.

#include "printing/print_fixture.h"
#include "printing/printer_config.h"
#include "screens/printer_config_editor.h"
#include "widgets/printer_setup/pool_view_rules.h"
#include "widgets/printer_setup/print_preview_geometry.h"

#include <QSignalSpy>

using namespace halvex;
using namespace halvex::test;
using namespace halvex::printer_setup;

namespace {

QString T(const char *s)
{
    return QString::fromUtf8(s);
}

const QString printer = QStringLiteral("halvex_photo");

// The panel's helpers: pure rules on option maps.
TEST(SizeConfigRules, MarginResultsWrittenIntoTheOptionMap)
{
    const db::Json before = {{"Finish", "Matte"}, {"page-top", "3.00"}, {"offset-x", "0.50"}, {"bleed-vertical", "1.00"}};
    struct Case {
        const char *name;
        MarginConfig result;
        db::Json expected;
    };
    const Case cases[] = {
        {"0.04 mm removes page-top, 0.05 mm writes page-bottom",
         {.topMm = 0.04, .bottomMm = 0.05},
         {{"Finish", "Matte"}, {"offset-x", "0.50"}, {"page-bottom", "0.05"}}},
        // Page margins and bleeds the result leaves unset go; so does bleed-vertical here.
        {"bleed -0.03 removed, -1 written",
         {.bleedHorizontalMm = -1.0, .bleedVerticalMm = -0.03},
         {{"Finish", "Matte"}, {"offset-x", "0.50"}, {"bleed-horizontal", "-1.00"}}},
        {"offset 0 is written as zero; an unset offset keeps its entry",
         {.offsetYMm = 0.0},
         {{"Finish", "Matte"}, {"offset-x", "0.50"}, {"offset-y", "0.00"}}},
        {"pixel fields written as whole numbers",
         {.scalePixels = 12, .offsetXPixels = -3, .topMm = 2.346},
         {{"Finish", "Matte"}, {"page-top", "2.35"}, {"offset-x", "0.50"}, {"scale", "12"}, {"offset-x-px", "-3"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const db::Json after = withMargins(before, c.result);
        EXPECT_TRUE(optionMapsEqual(&after, &c.expected)) << after.dump();
    }
}

TEST(SizeConfigRules, DropdownsAndTheMarginEditorsStart)
{
    const PrinterOption finish{.property = T("Finish"), .label = T("Print Finish"), .defaultValue = T("Glossy"),
                               .values = {T("Glossy"), T("Matte")}};
    EXPECT_EQ(shownChoice({{"Finish", "Matte"}}, finish), T("Matte"));
    // A stored choice the driver no longer offers shows the default; the map keeps it.
    EXPECT_EQ(shownChoice({{"Finish", "Satin"}}, finish), T("Glossy"));
    EXPECT_EQ(shownChoice(db::Json::object(), finish), T("Glossy"));
    PrinterOption noDefault = finish;
    noDefault.defaultValue = T("None");
    EXPECT_EQ(shownChoice(db::Json::object(), noDefault), QString());

    // Choosing the default still adds the keyword; an empty value removes it.
    const db::Json chosen = withOption(db::Json::object(), T("Finish"), T("Glossy"));
    EXPECT_EQ(chosen, (db::Json{{"Finish", "Glossy"}}));
    EXPECT_TRUE(withOption(chosen, T("Finish"), QString()).empty());

    EXPECT_EQ(marginsOf({{"page-top", "2.50"}, {"scale", "x"}, {"Finish", "Matte"}}), (MarginConfig{.topMm = 2.5}));
    EXPECT_THROW((void)marginsOf({{"page-left", "two"}}), MarginConfigFormatError);

    // Entry order does not make two maps differ; a missing map differs from an empty one.
    const db::Json a = {{"x", "1"}, {"y", "2"}};
    const db::Json b = {{"y", "2"}, {"x", "1"}};
    const db::Json empty = db::Json::object();
    EXPECT_TRUE(optionMapsEqual(&a, &b));
    EXPECT_FALSE(optionMapsEqual(&a, &empty));
    EXPECT_FALSE(optionMapsEqual(&empty, nullptr));
    EXPECT_TRUE(optionMapsEqual(nullptr, nullptr));
}

TEST(PoolViewRules, TextsAndCounts)
{
    PoolViewRules rules;
    EXPECT_EQ(rules.formatSizesList({}), T("All sizes"));
    EXPECT_EQ(rules.formatSizesList({T("4x6"), T("4x6 strip")}), T("4x6, 4x6 strip"));
    EXPECT_EQ(rules.formatSizesList({T("4x6"), T("6x4"), T("5x7")}), T("4x6, 6x4, 5x7"));
    EXPECT_EQ(rules.formatSizesList({T("4x6"), T("6x4"), T("5x7"), T("7x5")}), T("4x6, 6x4, 5x7..."));
    EXPECT_EQ(rules.queueLevel(0), T("neutral"));
    EXPECT_EQ(rules.queueLevel(5), T("primary"));
    EXPECT_EQ(rules.queueLevel(6), T("error"));
    EXPECT_EQ(rules.poolCountText(1), T("1 pool"));
    EXPECT_EQ(rules.poolCountText(3), T("3 pools"));

    const QVariantMap pool{
        {T("id"), T("p1")}, {T("name"), T("Main")}, {T("enabled"), false}, {T("isDefault"), false},
        {T("sizes"), QStringList{T("4x6"), T("4x6 strip")}},
        {T("printers"), QVariantList{QVariantMap{{T("printerName"), T("a")}, {T("priority"), 3}, {T("enabled"), false}},
                                     QVariantMap{{T("printerName"), T("b")}, {T("priority"), 1}, {T("enabled"), true}}}}};
    // A member missing from a map counts 0 jobs and is not online.
    EXPECT_EQ(rules.queuedJobs(pool, {{T("a"), 4}, {T("c"), 9}}), 4);
    EXPECT_EQ(rules.onlinePrinters(pool, {{T("a"), T("printing")}, {T("b"), T("disconnected")}}), 1);
    EXPECT_EQ(rules.poolSummary(pool, {{T("b"), T("connected")}}), T("2 printers (1 online) · 4x6, 4x6 strip"));
    QVariantMap single = pool;
    single.insert(T("printers"), QVariantList{QVariantMap{{T("printerName"), T("a")}}});
    EXPECT_EQ(rules.poolSummary(single, {}), T("1 printer (0 online) · 4x6, 4x6 strip"));

    // Editing keeps members that stay (priority and flag), adds new ones at priority 0.
    const QVariantMap edited = rules.editedPool(
        pool, rules.dialogAnswer(T("  Renamed "), {T("c"), T("a"), T("c")}, {T("5x7")}, true));
    EXPECT_EQ(edited.value(T("id")), T("p1"));
    EXPECT_EQ(edited.value(T("name")), T("Renamed"));
    EXPECT_EQ(edited.value(T("enabled")), false);
    EXPECT_EQ(edited.value(T("isDefault")), true);
    const QVariantList members = edited.value(T("printers")).toList();
    ASSERT_EQ(members.size(), 2);
    EXPECT_EQ(members[0].toMap().value(T("printerName")), T("c"));
    EXPECT_EQ(members[0].toMap().value(T("priority")), 0);
    EXPECT_EQ(members[0].toMap().value(T("enabled")), true);
    EXPECT_EQ(members[1].toMap().value(T("printerName")), T("a"));
    EXPECT_EQ(members[1].toMap().value(T("priority")), 3);
    EXPECT_EQ(members[1].toMap().value(T("enabled")), false);

    EXPECT_FALSE(rules.canSave(T("   "), {T("a")}, {T("4x6")}));
    EXPECT_FALSE(rules.canSave(T("x"), {}, {T("4x6")}));
    EXPECT_FALSE(rules.canSave(T("x"), {T("a")}, {}));
    EXPECT_TRUE(rules.canSave(T("x"), {T("a")}, {T("4x6")}));
    // Deselecting and selecting again moves a label to the end.
    EXPECT_EQ(rules.toggled(rules.toggled({T("4x6"), T("5x7")}, T("4x6"), false), T("4x6"), true),
              (QStringList{T("5x7"), T("4x6")}));
    EXPECT_EQ(PoolViewRules::poolSizeLabels().size(), 18);
    EXPECT_EQ(PoolViewRules::poolSizeLabels().first(), T("6x4"));
    EXPECT_EQ(PoolViewRules::poolSizeLabels().last(), T("4x4 strip"));
}

class EditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
            GTEST_SKIP() << "needs the cupsd fixture";
        name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        db = openDatabase(QStringLiteral("editor-") + name);
        await(Printers::initialize(db));
        editor.setDatabase(db);
        editor.setPrinterName(printer);
    }
    void TearDown() override
    {
        if (db)
            await(db->close());
        Printers::reset();
    }

    void load()
    {
        await(editor.loadData());
        ASSERT_FALSE(editor.isLoading());
        ASSERT_EQ(editor.errorMessage(), QString());
    }

    db::Value record(const QString &store, const QString &key) { return await(db->get(store, key)); }
    int count(const QString &store) { return await(db->count(store)); }

    QString name;
    std::shared_ptr<db::Database> db;
    PrinterConfigEditor editor;
};

TEST_F(EditorTest, LoadsTheDriverSizesAndTheStores)
{
    await(db->put(printerOptionsStore, T("halvex_photo/5x7/strip"), {{"Finish", "Matte"}}));
    await(db->put(printerDisabledSizesStore, printer, {"w432h576/normal", "gone/strip"}));
    await(db->put(printerRotatePortraitStore, printer, true));
    load();
    const QVariantList sizes = editor.sizesVariant();
    ASSERT_GE(sizes.size(), 4);
    EXPECT_EQ(sizes[0].toMap().value(T("pageSize")), T("w288h432"));
    EXPECT_EQ(editor.selectedPageSize(), T("w288h432"));
    EXPECT_EQ(editor.selectedModeName(), T("normal"));
    EXPECT_EQ(editor.options(T("5x7"), PrintMode::strip), (db::Json{{"Finish", "Matte"}}));
    EXPECT_TRUE(editor.isDisabled(T("w432h576"), T("normal")));
    // A key for a size the driver lacks changes no count.
    EXPECT_EQ(editor.enabledCount(), 2 * int(sizes.size()) - 1);
    EXPECT_TRUE(editor.rotatePortrait());
    EXPECT_FALSE(editor.rotateLandscape());
    EXPECT_FALSE(editor.hasUnsavedChanges());
}

TEST_F(EditorTest, LoadFailures)
{
    editor.setPrinterName(T("no_such_printer"));
    await(editor.loadData());
    EXPECT_EQ(editor.errorMessage(), T("No print sizes available for this printer."));
    EXPECT_FALSE(editor.isLoading());

    Printers::reset();
    editor.setPrinterName(printer);
    await(editor.loadData());
    EXPECT_EQ(editor.errorMessage(), T("Failed to load printer configuration: Printers not initialized"));
}

TEST_F(EditorTest, WhatCountsAsAChange)
{
    load();
    // Only a switch: a change, but no changed size.
    editor.setRotateLandscape(true);
    EXPECT_TRUE(editor.hasUnsavedChanges());
    EXPECT_TRUE(editor.modifiedSizeKeys().isEmpty());
    editor.setRotateLandscape(false);
    EXPECT_FALSE(editor.hasUnsavedChanges());

    // Off and on again before saving: no change.
    editor.toggleSize(T("5x7"), T("strip"), false);
    EXPECT_EQ(editor.modifiedSizeKeys(), QStringList{T("5x7/strip")});
    EXPECT_TRUE(editor.isModified(T("5x7"), T("strip")));
    EXPECT_FALSE(editor.isModified(T("5x7"), T("normal")));
    editor.toggleSize(T("5x7"), T("strip"), true);
    EXPECT_FALSE(editor.hasUnsavedChanges());

    // Another choice and back again: no change. The driver's default where the map had
    // nothing: a change.
    editor.setOption(T("w288h432"), T("normal"), T("Finish"), T("Matte"));
    editor.setOption(T("w288h432"), T("normal"), T("Finish"), QString());
    EXPECT_FALSE(editor.hasUnsavedChanges());
    editor.setOption(T("w288h432"), T("normal"), T("Finish"), T("Glossy"));
    EXPECT_EQ(editor.modifiedSizeKeys(), QStringList{T("halvex_photo/w288h432/normal")});

    // An option change and switching the same pair off: two changes, both marks on one row.
    editor.toggleSize(T("w288h432"), T("normal"), false);
    EXPECT_EQ(editor.modifiedSizeKeys(),
              (QStringList{T("halvex_photo/w288h432/normal"), T("w288h432/normal")}));

    editor.discardChanges();
    EXPECT_FALSE(editor.hasUnsavedChanges());
    EXPECT_TRUE(editor.options(T("w288h432"), PrintMode::normal).empty());
    EXPECT_EQ(editor.selectedPageSize(), T("w288h432"));
}

TEST_F(EditorTest, SaveWritesWhatChangedInOneGo)
{
    await(db->put(printerOptionsStore, T("halvex_photo/5x7/normal"), {{"Finish", "Matte"}}));
    load();
    // Nothing is written before the save.
    editor.toggleSize(T("Strip2x6"), T("strip"), false);
    editor.toggleSize(T("5x7"), T("normal"), false);
    editor.setOption(T("w432h576"), T("strip"), T("Cutter"), T("Cut2Inch"));
    editor.applyMargins(T("w432h576"), T("strip"), preview::toVariant({.topMm = 2.0, .leftMm = 0.01}));
    EXPECT_EQ(count(printerOptionsStore), 1);
    EXPECT_FALSE(record(printerDisabledSizesStore, printer));
    EXPECT_FALSE(record(printerOptionsModifiedStore, printer));

    QList<QStringList> committed;
    QObject::connect(db.get(), &db::Database::committed, [&](const QStringList &stores) { committed << stores; });
    await(editor.save());
    ASSERT_EQ(committed.size(), 1);  // one transaction
    EXPECT_FALSE(editor.hasUnsavedChanges());

    EXPECT_EQ(*record(printerDisabledSizesStore, printer), (db::Json{"Strip2x6/strip", "5x7/normal"}));
    EXPECT_EQ(*record(printerOptionsStore, T("halvex_photo/w432h576/strip")),
              (db::Json{{"Cutter", "Cut2Inch"}, {"page-top", "2.00"}}));
    EXPECT_EQ(*record(printerOptionsModifiedStore, printer), db::Json(true));
    // Unchanged maps are not written, rotate flags untouched.
    EXPECT_EQ(count(printerOptionsStore), 2);
    EXPECT_FALSE(record(printerRotateLandscapeStore, printer));
    EXPECT_FALSE(record(printerRotatePortraitStore, printer));

    // Only a flag: that flag and the modified record.
    committed.clear();
    editor.setRotatePortrait(true);
    await(editor.save());
    EXPECT_EQ(committed.size(), 1);
    EXPECT_EQ(*record(printerRotatePortraitStore, printer), db::Json(true));
    EXPECT_FALSE(record(printerRotateLandscapeStore, printer));

    // An emptied map is written as an empty map.
    editor.setOption(T("w432h576"), T("strip"), T("Cutter"), QString());
    editor.applyMargins(T("w432h576"), T("strip"), preview::toVariant({.topMm = 0.0}));
    await(editor.save());
    EXPECT_EQ(*record(printerOptionsStore, T("halvex_photo/w432h576/strip")), db::Json::object());
}

TEST_F(EditorTest, ExportHoldsTheStoredStateNotTheEdits)
{
    await(db->put(printerOptionsStore, T("halvex_photo/w288h432/normal"), {{"Finish", "Matte"}}));
    load();
    editor.setOption(T("w288h432"), T("normal"), T("Finish"), T("Glossy"));
    editor.setRotateLandscape(true);
    const QString path = freshDir(T("export")) + QLatin1Char('/') + editor.exportFileName();
    EXPECT_EQ(editor.exportFileName(), T("halvex_photo-") + printerConfigPlatform + T(".pcfg"));
    await(editor.exportTo(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const db::Json exported = db::Json::parse(file.readAll().toStdString());
    EXPECT_EQ(exported.at("printer"), "halvex_photo");
    EXPECT_EQ(exported.at("options").at("w288h432/normal").at("Finish"), "Matte");
    EXPECT_FALSE(exported.contains("rotateLandscapeImages"));
}

TEST_F(EditorTest, ImportOutcomes)
{
    load();
    const QString dir = freshDir(T("import"));
    auto file = [&](const char *fileName, const QByteArray &text) {
        const QString path = dir + QLatin1Char('/') + T(fileName);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return path;
    };
    const std::string platform = printerConfigPlatform.toStdString();
    struct Case {
        const char *name;
        QByteArray text;
        const char *title;
        const char *messageStart;
        bool applied;
    };
    const Case cases[] = {
        {"empty.pcfg", "  \n ", "Invalid File", "The file is empty.", false},
        {"broken.pcfg", "{\"printer\": ", "Invalid File", "The file is not valid JSON: ", false},
        {"list.pcfg", "[1, 2]", "Error", "Failed to read file: ", false},
        {"platform.pcfg", R"({"printer":"x","platform":"elsewhere","options":{}})", "Error",
         "Configuration is not for on this platform", false},
        {"types.pcfg", QByteArray::fromStdString(db::Json{{"platform", platform}, {"options", {{"a/normal", 3}}}}.dump()),
         "Error", "Failed to read file: ", false},
        // Made for another printer: applied to this one.
        {"other.pcfg",
         QByteArray::fromStdString(db::Json{{"printer", "another"},
                                            {"platform", platform},
                                            {"disabledSizes", {"5x7/strip"}},
                                            {"options", {{"5x7/normal", {{"Finish", "Luster"}}}}}}
                                       .dump()),
         "Success", "Printer configuration successfully imported!", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = await(editor.importConfig(file(c.name, c.text)));
        EXPECT_EQ(outcome.title, T(c.title));
        EXPECT_TRUE(outcome.message.startsWith(T(c.messageStart))) << outcome.message.toStdString();
        EXPECT_EQ(outcome.applied, c.applied);
        if (!c.applied) {
            EXPECT_EQ(count(printerOptionsStore), 0);
            EXPECT_EQ(count(printerDisabledSizesStore), 0);
        }
    }
    EXPECT_EQ(*record(printerOptionsStore, T("halvex_photo/5x7/normal")), (db::Json{{"Finish", "Luster"}}));
    // The import leaves the modified record alone.
    EXPECT_FALSE(record(printerOptionsModifiedStore, printer));
}

class ResetTest : public EditorTest
{
protected:
    void seed()
    {
        await(db->put(printerOptionsStore, T("halvex_photo/w288h432/normal"), {{"Finish", "Matte"}}));
        await(db->put(printerOptionsStore, T("halvex_photo2/w288h432/normal"), {{"Finish", "Matte"}}));
        await(db->put(printerDisabledSizesStore, printer, {"5x7/normal"}));
        await(db->put(printerRotateLandscapeStore, printer, true));
        await(db->put(printerOptionsModifiedStore, printer, true));
    }
    std::shared_ptr<RemoteConfig> remote(const QMap<QString, QByteArray> &files)
    {
        QStringList names = files.keys();
        db::Json list = db::Json::array();
        for (const QString &n : names)
            list.push_back(n.toStdString());
        list.push_back("missing-maybe.pcfg");
        return packagedConfig(db, T("config-") + name, {{"printerConfigs", {{printerConfigPlatform.toStdString(), list}}}},
                              files);
    }
};

TEST_F(ResetTest, FailedFetchLeavesTheConfigurationAlone)
{
    seed();
    load();
    // The list names a file that is not there: the fetch fails before anything is deleted.
    editor.setRemoteConfig(remote({}));
    EXPECT_THROW(await(editor.resetToDefaults()), std::exception);
    EXPECT_TRUE(record(printerOptionsModifiedStore, printer));
    EXPECT_TRUE(record(printerRotateLandscapeStore, printer));
    EXPECT_EQ(count(printerOptionsStore), 2);
}

TEST_F(ResetTest, ClearsThePrinterAndAppliesItsFile)
{
    seed();
    load();
    const std::string platform = printerConfigPlatform.toStdString();
    const QByteArray mine = QByteArray::fromStdString(
        db::Json{{"printer", "halvex_photo"}, {"platform", platform},
                 {"rotatePortraitImages", true}, {"options", {{"5x7/strip", {{"Cutter", "Cut2Inch"}}}}}}.dump());
    const QByteArray other = QByteArray::fromStdString(
        db::Json{{"printer", "someone_else"}, {"platform", platform}, {"options", db::Json::object()}}.dump());
    // The matching file comes before the missing one, so the search stops in time.
    auto cfg = packagedConfig(db, T("config-found"),
                              {{"printerConfigs", {{platform, {"a-other.pcfg", "b-mine.pcfg", "missing.pcfg"}}}}},
                              {{T("a-other.pcfg"), other}, {T("b-mine.pcfg"), mine}});
    editor.setRemoteConfig(cfg);
    EXPECT_EQ(await(editor.resetToDefaults()), T("Settings reset and loaded from CDN."));
    EXPECT_FALSE(record(printerOptionsModifiedStore, printer));
    EXPECT_FALSE(record(printerRotateLandscapeStore, printer));
    EXPECT_FALSE(record(printerDisabledSizesStore, printer));
    EXPECT_FALSE(record(printerOptionsStore, T("halvex_photo/w288h432/normal")));
    EXPECT_TRUE(record(printerOptionsStore, T("halvex_photo2/w288h432/normal")));  // another printer
    EXPECT_EQ(*record(printerOptionsStore, T("halvex_photo/5x7/strip")), (db::Json{{"Cutter", "Cut2Inch"}}));
    EXPECT_TRUE(editor.rotatePortrait());  // reloaded

    // No file for the printer: everything enabled, nothing stored.
    auto none = packagedConfig(db, T("config-none"), {{"printerConfigs", {{platform, {"a-other.pcfg"}}}}},
                               {{T("a-other.pcfg"), other}});
    editor.setRemoteConfig(none);
    EXPECT_EQ(await(editor.resetToDefaults()), T("Settings reset. No CDN config found for this printer."));
    EXPECT_FALSE(record(printerOptionsStore, T("halvex_photo/5x7/strip")));
    EXPECT_FALSE(editor.rotatePortrait());
    EXPECT_TRUE(editor.disabledKeys().isEmpty());
}

} // namespace
