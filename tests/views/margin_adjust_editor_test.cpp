/*
 * Drives MarginAdjustEditor the way its form does and checks what it leaves behind. Field names
 * are plain strings: text enters through textEdited() and textSubmitted(), button presses through
 * step(), and results are read back from config(), text() and the readouts. The first tests need
 * no printer, and the resolution test relies on Printers having no back-end. The CalibrationPrints
 * fixture opens a fresh database, initializes the shared Printers state with it and resets that
 * state afterwards. Its printing tests start a job and then wait, since it finishes only later.
 */
#include "cups_capture.h"
#include "db/database.h"
#include "printing/printers.h"
#include "test_env.h"
#include "widgets/printer_setup/margin_adjust_editor.h"
#include "widgets/printer_setup/print_preview_geometry.h"

#include <QDir>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace halvex;

namespace {

QString T(const char *s)
{
    return QString::fromLatin1(s);
}

TEST(MarginAdjustEditor, FieldTextsOfAnEmptyConfiguration)
{
    MarginAdjustEditor editor;
    editor.setConfig({});
    // Unset pixel fields read "0", while unset millimetre fields stay blank, so the form can tell
    // an unset margin from one set to 0.
    for (const char *f : {"scalePixels", "offsetXPixels", "offsetYPixels"})
        EXPECT_EQ(editor.text(T(f)), T("0")) << f;
    for (const char *f : {"topMm", "bottomMm", "leftMm", "rightMm", "bleedHorizontalMm", "bleedVerticalMm",
                          "offsetXMm", "offsetYMm"})
        EXPECT_EQ(editor.text(T(f)), QString()) << f;
    EXPECT_FALSE(editor.showPositionOffset());
    EXPECT_EQ(editor.pixelReadout(T("topMm")), 0);
    EXPECT_FALSE(editor.edited());

    // Millimetres show one decimal. A field set to 0.0 is not blank, and -0.04 rounds to zero and
    // must lose its sign, giving "0.0" and not "-0.0".
    editor.setConfig({.scalePixels = -4, .topMm = 2.5, .bleedVerticalMm = 0.0, .offsetXMm = -0.04});
    EXPECT_EQ(editor.text(T("scalePixels")), T("-4"));
    EXPECT_EQ(editor.text(T("topMm")), T("2.5"));
    EXPECT_EQ(editor.text(T("bleedVerticalMm")), T("0.0"));
    EXPECT_EQ(editor.text(T("offsetXMm")), T("0.0"));
}

TEST(MarginAdjustEditor, PixelReadoutsUseTheirAxis)
{
    MarginAdjustEditor editor;
    // The two resolutions differ so that a readout using the wrong axis gives another number: top
    // and bottom go by Y, left and right by X.
    editor.setDpiX(300);
    editor.setDpiY(600);
    // 10 mm (28.35 pt) prints as 28 pt, 9.88 mm: 233 px at 600 dpi, 117 px at 300 dpi.
    editor.setConfig({.topMm = 10.0, .leftMm = 10.0, .rightMm = 3.0});
    EXPECT_EQ(editor.pixelReadout(T("topMm")), 233);
    EXPECT_EQ(editor.pixelReadout(T("leftMm")), 117);
    EXPECT_EQ(editor.pixelReadout(T("bottomMm")), 0);
    // The pixels come from the rounded points, not from the millimetres: 28 / 72 * 600 is 233,
    // while 10 mm taken directly would be 236. For the right margin, 9 / 72 * 300 is 37.5, shown
    // as 38.
    EXPECT_EQ(editor.printedReadout(T("topMm")), T("28pt 233px"));
    // 3 mm is 8.50 pt: it prints as 9 pt, not the 8 pt libcups would cut it to.
    EXPECT_EQ(editor.printedReadout(T("rightMm")), T("9pt 38px"));
}

// One typed or submitted text and what it leaves in the configuration and the fields.
struct FieldCase {
    const char *name;
    MarginConfig start;
    bool linked;                     // Link L/R, T/B and H/V
    // The order matters: a rejected text must leave the value that an earlier text set.
    std::vector<std::pair<const char *, const char *>> typed;  // (field, text) in order
    const char *submitField;         // submitted after typing, or nullptr
    // Compared as a whole, so a partner field that should have stayed unset is checked too.
    MarginConfig expected;
    std::vector<std::pair<const char *, const char *>> texts;  // (field, text) shown afterwards
};

TEST(MarginAdjustEditor, FieldRules)
{
    // Typing and submitting treat a margin out of range differently. Typing "6" stores 6.0; "60"
    // is above 50, so 6.0 stays stored while the field keeps "60". Submitting that text stores
    // 50.0 and rewrites the field. Offsets are held already while typing, within the smaller
    // bleed: 5 with bleeds of 2.0 and 1.7 becomes 1.7. A bleed axis of 0.0 does not count as the
    // smaller one, so with 0.0 and 3.0 an offset of -4 becomes -3.0 rather than 0.
    const std::vector<FieldCase> cases = {
        {"linked top typed", {}, true, {{"topMm", "3.5"}}, nullptr, {.topMm = 3.5, .bottomMm = 3.5},
         {{"topMm", "3.5"}, {"bottomMm", "3.5"}}},
        {"unlinked top typed", {}, false, {{"topMm", "3.5"}}, nullptr, {.topMm = 3.5},
         {{"topMm", "3.5"}, {"bottomMm", ""}}},
        {"linked partner shows the text as typed", {}, true, {{"leftMm", "2."}}, nullptr,
         {.leftMm = 2.0, .rightMm = 2.0}, {{"leftMm", "2."}, {"rightMm", "2."}}},
        {"60 typed: 6 taken, 60 ignored", {}, false, {{"topMm", "6"}, {"topMm", "60"}}, nullptr, {.topMm = 6.0},
         {{"topMm", "60"}}},
        {"60 submitted is held at 50", {}, false, {{"topMm", "6"}, {"topMm", "60"}}, "topMm", {.topMm = 50.0},
         {{"topMm", "50.0"}}},
        {"margins take no sign", {}, false, {{"topMm", "-1"}}, "topMm", {}, {{"topMm", "-1"}}},
        {"text that is no number changes nothing", {.topMm = 1.0}, false, {{"topMm", "."}, {"topMm", ""}}, nullptr,
         {.topMm = 1.0}, {}},
        {"no exponents", {}, false, {{"topMm", "1e1"}}, "topMm", {}, {}},
        {"bleed pasted out of range", {}, true, {{"bleedHorizontalMm", "-12"}}, nullptr, {}, {{"bleedHorizontalMm", "-12"}}},
        {"bleed submitted out of range is held", {}, false, {{"bleedHorizontalMm", "-12"}}, "bleedHorizontalMm",
         {.bleedHorizontalMm = -10.0}, {{"bleedHorizontalMm", "-10.0"}}},
        {"bleed typed is rewritten at once", {}, true, {{"bleedHorizontalMm", "-1"}}, nullptr,
         {.bleedHorizontalMm = -1.0, .bleedVerticalMm = -1.0},
         {{"bleedHorizontalMm", "-1.0"}, {"bleedVerticalMm", "-1.0"}}},
        {"bleed unlinked", {}, false, {{"bleedVerticalMm", "1"}}, nullptr, {.bleedVerticalMm = 1.0},
         {{"bleedVerticalMm", "1.0"}, {"bleedHorizontalMm", ""}}},
        {"pixels typed", {}, true, {{"scalePixels", "-"}, {"scalePixels", "-7"}}, nullptr, {.scalePixels = -7},
         {{"scalePixels", "-7"}, {"offsetXPixels", "0"}}},
        {"pixels take no fractions", {}, true, {{"offsetXPixels", "1.5"}}, "offsetXPixels", {}, {}},
        {"offset held within the smaller bleed", {.bleedHorizontalMm = 2.0, .bleedVerticalMm = 1.7}, true,
         {{"offsetXMm", "5"}}, nullptr, {.bleedHorizontalMm = 2.0, .bleedVerticalMm = 1.7, .offsetXMm = 1.7},
         {{"offsetXMm", "1.7"}}},
        {"offset within a one-axis bleed", {.bleedHorizontalMm = 0.0, .bleedVerticalMm = 3.0}, true,
         {{"offsetYMm", "-4"}}, nullptr, {.bleedHorizontalMm = 0.0, .bleedVerticalMm = 3.0, .offsetYMm = -3.0},
         {{"offsetYMm", "-3.0"}}},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new editor for each case, so that no typed text or value carries over from the one
        // before.
        MarginAdjustEditor editor;
        editor.setLinks(c.linked, c.linked, c.linked);
        editor.setConfig(c.start);
        for (const auto &[field, text] : c.typed)
            editor.textEdited(T(field), T(text));
        // Submits what the field shows now, which can differ from what was typed, because some
        // fields are rewritten while typing.
        if (c.submitField)
            editor.textSubmitted(T(c.submitField), editor.text(T(c.submitField)));
        EXPECT_EQ(editor.config(), c.expected) << editor.config().toString().toStdString();
        for (const auto &[field, text] : c.texts)
            EXPECT_EQ(editor.text(T(field)), T(text)) << field;
    }
}

TEST(MarginAdjustEditor, ButtonsStepAndHoldTheBounds)
{
    MarginAdjustEditor editor;
    editor.setConfig({});
    editor.step(T("topMm"), -1);  // unset counts 0; held at 0
    // setLinks() was not called, so this also shows that the top and bottom link is on by default.
    EXPECT_EQ(editor.config(), (MarginConfig{.topMm = 0.0, .bottomMm = 0.0}));
    editor.step(T("topMm"), +1);
    EXPECT_NEAR(*editor.config().bottomMm, 0.1, 1e-12);
    EXPECT_EQ(editor.text(T("bottomMm")), T("0.1"));

    // One step is 0.1 mm: 49.95 would become 50.05 and is held at the upper bound.
    editor.setConfig({.rightMm = 49.95});
    editor.step(T("rightMm"), +1);
    EXPECT_EQ(editor.config().rightMm, 50.0);

    // The lower bound works the same way: -10.05 is held at -10.0. The horizontal bleed was unset
    // and takes the held value through the link.
    editor.setConfig({.bleedVerticalMm = -9.95});
    editor.step(T("bleedVerticalMm"), -1);
    EXPECT_EQ(editor.config().bleedVerticalMm, -10.0);
    EXPECT_EQ(editor.config().bleedHorizontalMm, -10.0);

    // Pixel fields step by whole pixels, count from 0 when unset and have no partner, so only the
    // two stepped fields are set.
    editor.setConfig({.scalePixels = 3});
    editor.step(T("scalePixels"), -1);
    editor.step(T("offsetYPixels"), +1);
    EXPECT_EQ(editor.config(), (MarginConfig{.scalePixels = 2, .offsetYPixels = 1}));

    // Offsets move only within a bleed.
    editor.setConfig({.offsetXMm = 0.5});
    // Without a bleed the offset has no room. The step must leave the stored 0.5 alone instead of
    // pulling it to 0.
    EXPECT_FALSE(editor.canStep(T("offsetXMm")));
    editor.step(T("offsetXMm"), +1);
    EXPECT_EQ(editor.config().offsetXMm, 0.5);
    // A single bleed axis is enough to allow offsets: 0.15 + 0.1 is 0.25, held at the bleed of
    // 0.2.
    editor.setConfig({.bleedHorizontalMm = 0.2, .offsetXMm = 0.15});
    EXPECT_TRUE(editor.canStep(T("offsetXMm")));
    editor.step(T("offsetXMm"), +1);
    EXPECT_EQ(editor.config().offsetXMm, 0.2);
}

TEST(MarginAdjustEditor, PresetsCenterAndResetAll)
{
    MarginAdjustEditor editor;
    editor.setLinks(true, true, true);
    const MarginConfig start{.scalePixels = 5, .offsetXPixels = 3, .offsetYPixels = -2, .topMm = 1.0,
                             .offsetXMm = 0.8, .offsetYMm = -0.6};
    editor.setConfig(start);
    editor.center();
    // Only the pixel offsets are centred. The scale, the margin and the millimetre offsets keep
    // their values.
    EXPECT_EQ(editor.config(), start.copyWith({.offsetXPixels = 0, .offsetYPixels = 0}));

    // The links are on, yet the preset sets two different bleeds: it must not pass through the
    // link, or one axis would overwrite the other.
    editor.bleedPreset(T("DNP"));
    EXPECT_EQ(editor.config().bleedHorizontalMm, 2.0);
    EXPECT_EQ(editor.config().bleedVerticalMm, 1.7);
    EXPECT_DOUBLE_EQ(editor.maxOffset(), 1.7);
    EXPECT_TRUE(editor.showPositionOffset());

    // This preset writes 0.0 instead of clearing the fields, which is enough to hide the position
    // offset.
    editor.bleedPreset(T("Off"));
    EXPECT_EQ(editor.config().bleedHorizontalMm, 0.0);
    EXPECT_FALSE(editor.showPositionOffset());
    EXPECT_EQ(editor.config().offsetXMm, 0.8);  // kept while hidden
    EXPECT_EQ(editor.config().offsetYMm, -0.6);

    editor.resetAll();
    // A reset sets every field to zero and leaves none unset, which is why the top margin then
    // reads "0.0" and not blank.
    const MarginConfig zero{.scalePixels = 0, .offsetXPixels = 0, .offsetYPixels = 0, .topMm = 0.0, .bottomMm = 0.0,
                            .leftMm = 0.0, .rightMm = 0.0, .bleedHorizontalMm = 0.0, .bleedVerticalMm = 0.0,
                            .offsetXMm = 0.0, .offsetYMm = 0.0};
    EXPECT_EQ(editor.config(), zero);
    EXPECT_EQ(editor.text(T("topMm")), T("0.0"));
    EXPECT_TRUE(editor.edited());
}

TEST(MarginAdjustEditor, DragResultRewritesTheFields)
{
    MarginAdjustEditor editor;
    editor.setConfig({.scalePixels = 2});
    // The map carries the scale along with the margins, as the result of a drag does.
    editor.updateMargins(preview::toVariant({.scalePixels = 2, .topMm = 10.0, .bottomMm = 10.0, .leftMm = 0.0,
                                             .rightMm = 0.0}));
    EXPECT_EQ(editor.text(T("topMm")), T("10.0"));
    EXPECT_EQ(editor.text(T("leftMm")), T("0.0"));
    EXPECT_EQ(editor.text(T("scalePixels")), T("2"));
}

TEST(MarginAdjustEditor, ResolutionFallsBackTo300)
{
    Printers::reset();
    MarginAdjustEditor editor;
    editor.setDpiX(0);
    editor.setProperty("printerName", T("some printer"));
    QSignalSpy resolved(&editor, &MarginAdjustEditor::dpiResolved);
    editor.resolveDpi();  // no back-end
    // QSignalSpy::wait() counts only signals that arrive while it runs, so dpiResolved has to come
    // from the event loop and not from inside resolveDpi().
    ASSERT_TRUE(resolved.wait(5000));
    EXPECT_EQ(editor.dpiX(), 300);
    EXPECT_EQ(editor.dpiY(), 300);
}

// The rest prints on the private cupsd.
class CalibrationPrints : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps the test body from running, but googletest still calls
        // TearDown(), so the reset there also happens when nothing was initialized.
        if (!test::underCupsFixture())
            GTEST_SKIP() << "needs the cupsd fixture";
        db = test::await(db::Database::open(test::freshDir(QStringLiteral("calibration")) + QStringLiteral("/.halvex.db")));
        test::await(Printers::initialize(db));
    }
    void TearDown() override { Printers::reset(); }
    // Held as a member, so the fixture's reference outlasts the reset in TearDown().
    std::shared_ptr<db::Database> db;
};

TEST_F(CalibrationPrints, PrintsTheChartWithTheEditedMargins)
{
    MarginAdjustEditor editor;
    // A short time, so that the wait for the cleared status at the end fits well within its limit.
    editor.statusClearMs = 200;
    editor.setProperty("printerName", T("halvex_photo"));
    editor.setProperty("printSize", QVariantMap{{T("displayName"), T("4x6")}, {T("pageSize"), T("w288h432")},
                                                {T("width"), 101.6}, {T("height"), 152.4}});
    editor.setProperty("mode", T("strip"));
    editor.setConfig({.topMm = 2.0, .leftMm = 1.0});

    // The queue may already hold captured jobs, so the test counts from here.
    const auto before = test::capturedJobs(T("halvex_photo")).size();
    editor.printCalibration(1200, 1800);
    // Read before any waiting: the busy flag and the status must be set by the time the call
    // returns, since the flag is what turns the second call away.
    EXPECT_TRUE(editor.isPrintingCalibration());
    EXPECT_EQ(editor.calibrationStatus(), T("Printing 1200x1800..."));
    editor.printCalibration(1240, 1844);  // ignored while one runs

    ASSERT_TRUE(test::waitUntil([&] { return !editor.isPrintingCalibration(); }, std::chrono::seconds(20)));
    EXPECT_EQ(editor.calibrationStatus(), T("Sent to printer"));
    std::vector<test::CapturedJob> jobs;
    // The editor reports success when the job is submitted, and the capture can appear later,
    // hence a second wait. The exact count after it would show a second chart.
    ASSERT_TRUE(test::waitUntil([&] {
        jobs = test::capturedJobs(T("halvex_photo"));
        return jobs.size() >= before + 1;
    }, std::chrono::seconds(20)));
    ASSERT_EQ(jobs.size(), before + 1);
    const test::CapturedJob &job = jobs.back();
    EXPECT_EQ(job.options.value(T("PageSize")), T("w288h432"));
    // 2 mm is 5.67 pt and 1 mm 2.83 pt; CUPS passes whole points, the nearest ones.
    EXPECT_EQ(job.options.value(T("page-top")), T("6"));
    EXPECT_EQ(job.options.value(T("page-left")), T("3"));
    // The chart file is gone.
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({T("calibration-1200x1800-*.png")}).isEmpty());
    // The status clears after its time.
    ASSERT_TRUE(test::waitUntil([&] { return editor.calibrationStatus().isEmpty(); }, std::chrono::seconds(5)));
}

TEST_F(CalibrationPrints, AFailedSubmissionSaysSo)
{
    MarginAdjustEditor editor;
    editor.setProperty("printerName", T("no_such_queue"));
    editor.setProperty("printSize", QVariantMap{{T("pageSize"), T("w288h432")}, {T("width"), 101.6},
                                                {T("height"), 152.4}});
    editor.printCalibration(1200, 1800);
    // The unknown queue is reported through the status once the attempt ends; the busy flag must
    // drop after a failure too, or no further chart could be printed.
    ASSERT_TRUE(test::waitUntil([&] { return !editor.isPrintingCalibration(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(editor.calibrationStatus().startsWith(T("Print failed: "))) << editor.calibrationStatus().toStdString();
}

TEST_F(CalibrationPrints, WithoutAPrinterNothingPrints)
{
    MarginAdjustEditor editor;
    editor.printCalibration(1200, 1800);
    // Checked without waiting: with no printer set the call returns without starting anything or
    // showing a status.
    EXPECT_FALSE(editor.isPrintingCalibration());
    EXPECT_TRUE(editor.calibrationStatus().isEmpty());
}

} // namespace
