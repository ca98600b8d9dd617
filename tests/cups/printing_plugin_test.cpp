// The pool printing layer against the private cupsd of tests/support/cupsd-fixture.
#include "cups/printing_plugin.h"
#include "support/cups_capture.h"
#include "support/test_env.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>

using namespace halvex::cups;
using namespace halvex::test;

namespace {

// Returns a pointer into the list, or null when the name is absent. The pointer is good only until
// the list is assigned again, so the tests look the printer up anew after each listing.
const PluginPrinter *find(const std::vector<PluginPrinter> &list, const QString &name)
{
    const auto it = std::find_if(list.begin(), list.end(), [&](const PluginPrinter &p) { return p.name == name; });
    return it == list.end() ? nullptr : &*it;
}

// Queues a job with lp and answers its id.
int submit(const QString &queue, const QString &file)
{
    // The id lies between the last dash before " (" and that bracket. Searching backwards from
    // there keeps a dash in the queue name out of it: "my-queue-12 (1 file(s))" gives 12. A failed
    // command gives 0, which the callers reject because real ids are positive.
    QString out;
    if (runCupsTool(QStringLiteral("lp"), {QStringLiteral("-d"), queue, file}, &out) != 0)
        return 0;
    // "request id is queue-12 (1 file(s))"
    const qsizetype dash = out.lastIndexOf(QLatin1Char('-'), out.indexOf(QLatin1String(" (")));
    return out.mid(dash + 1, out.indexOf(QLatin1String(" (")) - dash - 1).toInt();
}

// Skips the tests when they are not run under the fixture, since they add, pause and remove
// queues. Each test gets a small PNG of its own to print.
class PrintingPluginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!underCupsFixture())
            GTEST_SKIP() << "needs tests/support/cupsd-fixture";
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::green);
        png = freshDir(QStringLiteral("plugin")) + QStringLiteral("/p.png");
        ASSERT_TRUE(image.save(png, "PNG"));
    }
    QString png;
};

} // namespace

TEST_F(PrintingPluginTest, AvailabilityFollowsTheQueue)
{
    // A queue of its own, so that disabling it leaves the shared halvex_photo queue alone for
    // other tests.
    const QString queue = QStringLiteral("avail_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));
    auto list = await(PrintingPlugin::listPrinters());
    ASSERT_TRUE(find(list, queue));
    EXPECT_TRUE(find(list, queue)->isAvailable);
    ASSERT_TRUE(find(list, QStringLiteral("halvex_photo")));
    EXPECT_TRUE(find(list, QStringLiteral("halvex_photo"))->isDefault);

    struct Step {
        const char *tool;
        bool available;
    };
    // Order matters, because each second step undoes the one before it. Stopping the printer and
    // refusing new jobs are separate settings in CUPS, and either one alone must make the queue
    // unavailable.
    const Step steps[] = {{"cupsdisable", false}, {"cupsenable", true}, {"cupsreject", false}, {"cupsaccept", true}};
    for (const auto &step : steps) {
        ASSERT_EQ(runCupsTool(QString::fromLatin1(step.tool), {queue}), 0);
        list = await(PrintingPlugin::listPrinters());
        ASSERT_TRUE(find(list, queue));
        EXPECT_EQ(find(list, queue)->isAvailable, step.available) << step.tool;
    }

    // Instances are not printers of their own.
    ASSERT_EQ(runCupsTool(QStringLiteral("lpoptions"),
                          {QStringLiteral("-p"), queue + QStringLiteral("/draft"), QStringLiteral("-o"), QStringLiteral("Finish=Matte")}),
              0);
    list = await(PrintingPlugin::listPrinters());
    // CUPS reports the instance as a further destination with the same queue name, so a listing
    // that didn't filter it would count 2 here.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const PluginPrinter &p) { return p.name == queue; }), 1);

    ASSERT_TRUE(removeCupsQueue(queue));
    EXPECT_EQ(find(await(PrintingPlugin::listPrinters()), queue), nullptr);
}

TEST_F(PrintingPluginTest, ListsUnfinishedJobsOnTheWorker)
{
    const QString queue = QStringLiteral("jobs_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));
    EXPECT_TRUE(await(PrintingPlugin::listJobs(queue)).empty());

    // A paused queue keeps its jobs pending.
    ASSERT_EQ(runCupsTool(QStringLiteral("cupsdisable"), {queue}), 0);
    const int first = submit(queue, png);
    const int second = submit(queue, png);
    ASSERT_GT(first, 0);
    // The server numbers jobs upwards. The checks below rely on that to tell which entry of the
    // list is which.
    ASSERT_GT(second, first);

    auto jobs = await(PrintingPlugin::listJobs(queue));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, first);
    EXPECT_EQ(jobs[0].printerName, queue);
    EXPECT_EQ(jobs[0].state, PluginJobState::pending);
    EXPECT_FALSE(jobs[0].isFinished());
    EXPECT_EQ(jobs[1].id, second);

    // Held jobs count; canceled ones are gone from the list.
    ASSERT_EQ(runCupsTool(QStringLiteral("lp"), {QStringLiteral("-i"), QString::number(second), QStringLiteral("-H"),
                                                 QStringLiteral("hold")}),
              0);
    ASSERT_EQ(runCupsTool(QStringLiteral("cancel"), {QString::number(first)}), 0);
    jobs = await(PrintingPlugin::listJobs(queue));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, second);
    EXPECT_EQ(jobs[0].state, PluginJobState::held);

    // Once printed, nothing is left.
    ASSERT_EQ(runCupsTool(QStringLiteral("lp"), {QStringLiteral("-i"), QString::number(second), QStringLiteral("-H"),
                                                 QStringLiteral("resume")}),
              0);
    // The job needs both steps to print: resuming ends its own hold, and enabling starts the queue
    // that was paused at the beginning.
    ASSERT_EQ(runCupsTool(QStringLiteral("cupsenable"), {queue}), 0);
    waitForCapturedJobs(queue, 1);
    // The output can be captured shortly before the server marks the job as completed, so the
    // empty list is waited for rather than checked once.
    EXPECT_TRUE(waitUntil([&] { return await(PrintingPlugin::listJobs(queue)).empty(); }));

    // An unknown queue is an error and not an empty list, which would read as "nothing left to
    // print".
    EXPECT_THROW(await(PrintingPlugin::listJobs(QStringLiteral("no_such_queue"))), CupsUnavailableError);
    ASSERT_TRUE(removeCupsQueue(queue));
}
