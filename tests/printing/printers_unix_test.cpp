// The printer back-end against the private cupsd of tests/support/cupsd-fixture and a
// real database file.
#include "db/database.h"
#include "platform/log.h"
#include "printing/printers.h"
#include "printing/printers_unix.h"
#include "support/cups_capture.h"
#include "support/test_env.h"

#include <QFile>
#include <QImage>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace halvex;
using namespace halvex::test;
using db::Json;

namespace {

// Drives the printer back-end singleton against live CUPS queues and a database file, then checks
// what it returns, logs, throws or hands to the print system. The fixture opens a database of the
// test's own and initializes the singleton with it; a test then adds the queues it needs and
// awaits each call. Stored options go in through the database, and submitted jobs are read back as
// the capturing backend saw them. The singleton and the CUPS server are shared between tests, so
// each one resets the former before closing the database and removes its queues at the end.
const QString photoQueue = QStringLiteral("halvex_photo");
const QString hiresQueue = QStringLiteral("halvex_hires");

Printer printerNamed(const QString &name)
{
    return Printer{name, false, PrinterStatus::connected};
}

// The result points into the list, so it is valid only until that list is reassigned or destroyed;
// look the printer up again after each new listing.
const Printer *find(const std::vector<Printer> &list, const QString &name)
{
    const auto it = std::find_if(list.begin(), list.end(), [&](const Printer &p) { return p.name == name; });
    return it == list.end() ? nullptr : &*it;
}

QString writePng(const QString &dirName, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels, so the fill makes the content defined.
    image.fill(Qt::blue);
    const QString path = freshDir(dirName) + QStringLiteral("/print.png");
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class PrintersUnixTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping returns from SetUp and the test body does not run, but TearDown still does,
        // with no database open.
        if (!underCupsFixture())
            GTEST_SKIP() << "needs tests/support/cupsd-fixture";
        // The test's name picks the directory, so no test sees options stored by another.
        const QString dir = freshDir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        database = await(db::Database::open(dir + QStringLiteral("/.halvex.db")));
        await(Printers::initialize(database));
    }
    void TearDown() override
    {
        // The back-end goes first, while the database it was given is still open.
        Printers::reset();
        // Null when SetUp skipped before opening it.
        if (database)
            await(database->close());
    }

    PrintersPlatform &printers() { return Printers::instance(); }

    // A failed assertion leaves only this helper, not the calling test, and the name is then not
    // recorded for removal.
    void addQueue(const QString &name, const QString &ppd = QStringLiteral("halvex-photo.ppd"))
    {
        ASSERT_TRUE(addCupsQueue(name, ppd));
        queues.append(name);
    }
    // Clearing the list makes a second call do nothing, so a test may drop its queues early and
    // the destructor can still call this. Removal results are ignored because a test may already
    // have removed a queue itself.
    void dropQueues()
    {
        for (const QString &q : std::as_const(queues))
            removeCupsQueue(q);
        queues.clear();
    }

    std::shared_ptr<db::Database> database;
    QStringList queues;

public:
    // Runs after TearDown, so the queues outlive the back-end's use of them, and also after a
    // failed or skipped test.
    ~PrintersUnixTest() override { dropQueues(); }
};

} // namespace

TEST_F(PrintersUnixTest, ListsPrintersWithStatus)
{
    addQueue(QStringLiteral("status_q"));
    auto list = await(printers().list());
    // The two standing queues plus the one just added. A queue left behind by another test would
    // break this count.
    ASSERT_EQ(list.size(), 3u);
    ASSERT_TRUE(find(list, photoQueue));
    EXPECT_TRUE(find(list, photoQueue)->isDefault);
    EXPECT_FALSE(find(list, hiresQueue)->isDefault);
    EXPECT_EQ(find(list, QStringLiteral("status_q"))->status, PrinterStatus::connected);

    // Disabling stops the queue without removing it, so it stays in the list but reports an error.
    // The earlier list is a snapshot and has to be fetched again.
    ASSERT_EQ(runCupsTool(QStringLiteral("cupsdisable"), {QStringLiteral("status_q")}), 0);
    list = await(printers().list());
    EXPECT_EQ(find(list, QStringLiteral("status_q"))->status, PrinterStatus::error);

    const auto known = await(printers().tryList());
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->size(), 3u);

    ASSERT_TRUE(removeCupsQueue(QStringLiteral("status_q")));
    list = await(printers().list());
    EXPECT_EQ(find(list, QStringLiteral("status_q")), nullptr);
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(PrintersUnixTest, SizesInMillimetresAskedOncePerName)
{
    addQueue(QStringLiteral("sizes_q"));
    const auto sizes = await(printers().supportedSizes(printerNamed(QStringLiteral("sizes_q"))));
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[0]->displayName, QStringLiteral("4x6"));
    EXPECT_EQ(sizes[0]->pageSize, QStringLiteral("w288h432"));
    // The page name gives the size in points, and a point is 25.4 / 72 mm: 288 points are 4 inches
    // or 101.6 mm, and 432 points are 6 inches or 152.4 mm.
    EXPECT_DOUBLE_EQ(sizes[0]->width, 288 * 0.35277777777777775);
    EXPECT_DOUBLE_EQ(sizes[0]->height, 432 * 0.35277777777777775);
    EXPECT_NEAR(sizes[0]->width, 101.6, 1e-9);
    EXPECT_NEAR(sizes[0]->height, 152.4, 1e-9);
    EXPECT_EQ(sizes[3]->displayName, QStringLiteral("2x6 Strip"));
    EXPECT_EQ(sizes[3]->pageSize, QStringLiteral("Strip2x6"));

    // The first answer stands for the rest of the run: the same objects, even after the
    // queue is gone.
    dropQueues();
    const auto again = await(printers().supportedSizes(printerNamed(QStringLiteral("sizes_q"))));
    ASSERT_EQ(again.size(), sizes.size());
    // Addresses are compared, not contents. The first vector still owns its objects, so an equal
    // address can't be a new object in reused memory.
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(again[i].get(), sizes[i].get());

    // A queue that is not up yet answers no sizes, and gets them once it is installed.
    const QString late = QStringLiteral("late_q");
    EXPECT_TRUE(await(printers().supportedSizes(printerNamed(late))).empty());
    addQueue(late);
    EXPECT_EQ(await(printers().supportedSizes(printerNamed(late))).size(), 4u);
}

// Two askers of one printer's sizes while CUPS does not answer: the second takes the first's
// answer instead of waiting for CUPS a second time.
TEST_F(PrintersUnixTest, SizesAskedMeanwhileTakeTheAnswerInFlight)
{
    addQueue(QStringLiteral("shared_q"));
    const auto cupsd = pid_t(qEnvironmentVariableIntValue("HALVEX_CUPSD_PID"));
    // An unset or unreadable variable gives 0, and kill with process id 0 would stop the test's
    // own process group instead of cupsd.
    ASSERT_GT(cupsd, 0);
    ASSERT_EQ(::kill(cupsd, SIGSTOP), 0);
    // Resumes cupsd however the test ends. A daemon left stopped would hold up the removal of this
    // test's queues and every later test. The second SIGCONT after the one below does no harm.
    const auto resumed = qScopeGuard([cupsd] { ::kill(cupsd, SIGCONT); });
    // A QCoro task starts running when it is called, not when it is awaited. Both requests are
    // therefore under way before the first await, which is what puts the second one behind the
    // first.
    QCoro::Task<std::vector<PrintSizePtr>> first = printers().supportedSizes(printerNamed(QStringLiteral("shared_q")));
    QCoro::Task<std::vector<PrintSizePtr>> second = printers().supportedSizes(printerNamed(QStringLiteral("shared_q")));
    EXPECT_TRUE(await(std::move(first)).empty());  // nothing within the time limit
    // CUPS answers again, but the second asker already has its answer.
    ASSERT_EQ(::kill(cupsd, SIGCONT), 0);
    // The empty result is the proof: a request of its own would now reach the resumed cupsd and
    // return four sizes.
    EXPECT_TRUE(await(std::move(second)).empty());
    // An empty answer is shared with those already waiting but not kept, so a fresh request asks
    // CUPS again.
    EXPECT_EQ(await(printers().supportedSizes(printerNamed(QStringLiteral("shared_q")))).size(), 4u);
}

TEST_F(PrintersUnixTest, OptionsAndDpi)
{
    const auto options = await(printers().supportedOptions(printerNamed(photoQueue)));
    ASSERT_EQ(options.size(), 6u);
    const auto finish = std::find_if(options.begin(), options.end(),
                                     [](const PrinterOption &o) { return o.property == QLatin1String("Finish"); });
    // Must stop the test here, since the lines below dereference the iterator.
    ASSERT_NE(finish, options.end());
    EXPECT_EQ(finish->label, QStringLiteral("Print Finish"));
    EXPECT_EQ(finish->defaultValue, QStringLiteral("Glossy"));
    EXPECT_EQ(finish->values, (QStringList{"Glossy", "Matte", "Luster"}));
    EXPECT_TRUE(await(printers().supportedOptions(printerNamed(QStringLiteral("no_such_queue")))).empty());

    EXPECT_EQ(await(printers().getDpi(printerNamed(photoQueue))), std::make_pair(300, 300));
    // Unequal values show that the horizontal resolution comes first; the 300 by 300 queue could
    // not reveal a swap.
    EXPECT_EQ(await(printers().getDpi(printerNamed(hiresQueue))), std::make_pair(300, 600));
    try {
        await(printers().getDpi(printerNamed(QStringLiteral("no_such_queue"))));
        FAIL() << "no error";
    } catch (const DpiUnavailableError &e) {
        EXPECT_STREQ(e.what(), "unable to read DPI from printer");
    }
}

TEST_F(PrintersUnixTest, StoredOptionsAsTexts)
{
    // No queue has this name: stored options are read from the database alone, without asking
    // CUPS.
    const Printer printer = printerNamed(QStringLiteral("Studio Printer"));
    const PrintSize size{QStringLiteral("4x6"), QStringLiteral("w288h432"), 101.6, 152.4};
    EXPECT_TRUE(await(printers().getOptions(printer, size, PrintMode::normal)).empty());

    // The key is printer name, page size and mode joined by slashes. It takes the driver's page
    // size, w288h432, and not the display name 4x6.
    await(database->put(printerOptionsStore, QStringLiteral("Studio Printer/w288h432/strip"),
                        Json{{"Finish", "Matte"}, {"page-top", "3.00"}, {"scale", 4}, {"offset-x", 1.5},
                             {"bleed-horizontal", 2.0}, {"Cutter", true}}));
    // Texts pass unchanged and other values take their JSON form: 4 becomes "4", 2.0 keeps its
    // decimal as "2.0" and true becomes "true".
    const UnixOptionList expected = {{"Finish", "Matte"}, {"page-top", "3.00"}, {"scale", "4"},
                                     {"offset-x", "1.5"}, {"bleed-horizontal", "2.0"}, {"Cutter", "true"}};
    EXPECT_EQ(await(printers().getOptions(printer, size, PrintMode::strip)), expected);
    // The strip record must not show in normal mode, because the mode is part of the key.
    EXPECT_TRUE(await(printers().getOptions(printer, size, PrintMode::normal)).empty());

    await(database->put(printerOptionsStore, QStringLiteral("Studio Printer/w288h432/normal"),
                        Json{{"Finish", "Matte"}, {"Cutter", nullptr}}));
    // One null value fails the whole call; the valid Finish beside it is not returned on its own.
    EXPECT_THROW(await(printers().getOptions(printer, size, PrintMode::normal)), PrinterOptionError);
}

TEST_F(PrintersUnixTest, PrintSubmitsThePngWithTheJobOptions)
{
    const QString queue = QStringLiteral("job_q");
    addQueue(queue);
    const Printer printer = printerNamed(queue);
    const auto sizes = await(printers().supportedSizes(printer));
    ASSERT_EQ(sizes.size(), 4u);
    const PrintSize &size = *sizes[1];  // 5x7
    // Each value that must lose differs from the job's own, so a leak would show: copies 7 against
    // 2, w432h576 against 5x7, page-left 9.00 against 14.00. The lower-case "pagesize" also shows
    // that letter case does not let a stored size slip past PageSize.
    await(database->put(printerOptionsStore, recordKey(printer, size, PrintMode::normal),
                        Json{{"Finish", "Luster"}, {"page-left", "9.00"}, {"Cutter", "Cut2Inch"}, {"copies", "7"},
                             {"pagesize", "w432h576"}}));
    const QString png = writePng(QStringLiteral("job"), 150, 210);

    log::ScopedLogCapture capture;
    // 3 mm is 8.50 pt and 5 mm 14.17 pt: each goes as the nearest whole point. A stored
    // "copies" or page size (an imported configuration's) never replaces the job's own.
    await(printers().print(2, png, PrintMode::normal, PrintOrientation::portrait, size, printer,
                           MarginConfig{.topMm = 3.0, .bottomMm = 3.0, .leftMm = 5.0}));
    EXPECT_TRUE(capture.contains(QStringLiteral("{copies: 2, PageSize: 5x7, orientation-requested: 3, Finish: Luster, "
                                                "Cutter: Cut2Inch, page-top: 9.00, page-bottom: 9.00, page-left: 14.00}")))
        << capture.text().toStdString();

    // CUPS runs the backend after it has accepted the job, so the end of print does not mean the
    // capture is there yet.
    const auto jobs = waitForCapturedJobs(queue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    const CapturedJob &job = jobs[0];
    EXPECT_EQ(job.data(), fileBytes(png)) << "the PNG handed over arrives unchanged";
    EXPECT_EQ(job.title, png);
    EXPECT_EQ(job.copies, 2);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("5x7"));
    EXPECT_EQ(job.options.value(QStringLiteral("orientation-requested")), QStringLiteral("3"));
    EXPECT_EQ(job.options.value(QStringLiteral("Finish")), QStringLiteral("Luster"));
    EXPECT_EQ(job.options.value(QStringLiteral("Cutter")), QStringLiteral("Cut2Inch"));
    // Points reach the backend as whole numbers; the stored "page-left" millimetres never do.
    EXPECT_EQ(job.options.value(QStringLiteral("page-top")), QStringLiteral("9"));
    EXPECT_EQ(job.options.value(QStringLiteral("page-bottom")), QStringLiteral("9"));
    EXPECT_EQ(job.options.value(QStringLiteral("page-left")), QStringLiteral("14"));
    // The right margin was not set in the configuration, so no option is sent for it, not even a
    // zero.
    EXPECT_FALSE(job.options.contains(QStringLiteral("page-right")));

    // Landscape, strip mode (no stored options) and a bleed: no margins at all.
    await(printers().print(1, png, PrintMode::strip, PrintOrientation::landscape, size, printer,
                           MarginConfig{.topMm = 3.0, .bleedVerticalMm = 1.0}));
    // Captures of a queue add up, so the wait is for two and the new job is the one at index 1.
    const auto two = waitForCapturedJobs(queue, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].copies, 1);
    EXPECT_EQ(two[1].options.value(QStringLiteral("orientation-requested")), QStringLiteral("4"));
    EXPECT_FALSE(two[1].options.contains(QStringLiteral("page-top")));
    EXPECT_FALSE(two[1].options.contains(QStringLiteral("Finish")));
}

TEST_F(PrintersUnixTest, RefusedJobReachesTheCaller)
{
    const QString queue = QStringLiteral("refuse_q");
    addQueue(queue);
    // The queue still exists and is still known to CUPS; it only turns new jobs away, so the error
    // comes from the submission itself.
    ASSERT_EQ(runCupsTool(QStringLiteral("cupsreject"), {queue}), 0);
    const PrintSize size{QStringLiteral("4x6"), QStringLiteral("w288h432"), 101.6, 152.4};
    const QString png = writePng(QStringLiteral("refuse"), 10, 10);
    try {
        await(printers().print(1, png, PrintMode::normal, std::nullopt, size, printerNamed(queue)));
        FAIL() << "a refused job completed normally";
    } catch (const PrintJobRefusedError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("not accepting jobs"))) << e.what();
    }
}

TEST_F(PrintersUnixTest, NullStoredOptionSubmitsNothing)
{
    const QString queue = QStringLiteral("null_q");
    addQueue(queue);
    const Printer printer = printerNamed(queue);
    const PrintSize size{QStringLiteral("4x6"), QStringLiteral("w288h432"), 101.6, 152.4};
    await(database->put(printerOptionsStore, recordKey(printer, size, PrintMode::normal), Json{{"Finish", nullptr}}));
    const QString png = writePng(QStringLiteral("null"), 10, 10);
    EXPECT_THROW(await(printers().print(1, png, PrintMode::normal, std::nullopt, size, printer)), PrinterOptionError);
    // Gives anything still queued in the event loop a chance to run, so a submission made late
    // would be caught by the check below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(capturedJobs(queue).empty());
}
