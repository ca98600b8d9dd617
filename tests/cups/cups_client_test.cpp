// The CUPS client layer against the private cupsd of tests/support/cupsd-fixture.
#include "cups/cups_call.h"
#include "cups/cups_client.h"
#include "cups/cups_errors.h"
#include "platform/log.h"
#include "support/cups_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QThreadPool>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace halvex;
using namespace halvex::cups;
using namespace halvex::test;

namespace {

// The two queues the fixture provides. Tests that pause a queue or make it reject jobs add one of
// their own and remove it at the end, because other tests count on exactly these two being listed
// and accepting.
const QString photo = QStringLiteral("halvex_photo");
const QString hires = QStringLiteral("halvex_hires");

QString tool(const char *name)
{
    return QString::fromLatin1(name);
}

// Matches name and instance together: with the default nullopt it finds the plain queue and passes
// over its instances. The pointer leads into the given list, so it is dead once that list is
// assigned anew or destroyed.
const Destination *find(const std::vector<Destination> &list, const QString &name,
                        const std::optional<QString> &instance = std::nullopt)
{
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const Destination &d) { return d.name == name && d.instance == instance; });
    return it == list.end() ? nullptr : &*it;
}

// Like find, returns a pointer into the caller's list, or nullptr when no option has the keyword.
// The list has to outlive the pointer.
const DestinationOption *findOption(const std::vector<DestinationOption> &list, const QString &keyword)
{
    const auto it = std::find_if(list.begin(), list.end(), [&](const DestinationOption &o) { return o.keyword == keyword; });
    return it == list.end() ? nullptr : &*it;
}

// Names of the plain and hidden files in the temporary folder. Tests take this list before and
// after a call and compare the two, so a file left behind shows up as an extra name. Another
// process writing there in between would show up too.
QStringList tempFiles()
{
    return QDir(QDir::tempPath()).entryList(QDir::Files | QDir::Hidden);
}

// One flat colour, so the file stays small whatever its dimensions. Tests that need a large upload
// use writeNoisyPng instead. A failed save marks the test as failed but still returns the path.
QString writePng(const QString &name, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QString path = freshDir(name) + QStringLiteral("/photo.png");
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

// An unreadable file gives an empty array, not a failure of its own. The comparison with a
// captured job's bytes is what then fails.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class CupsClientTest : public ::testing::Test
{
protected:
    // A skip in SetUp also keeps the test body from running, so without the fixture no test here
    // touches whatever CUPS server the machine has.
    void SetUp() override
    {
        if (!underCupsFixture())
            GTEST_SKIP() << "needs tests/support/cupsd-fixture";
    }
};

} // namespace

// Both fixture queues are idle and accepting here, and exactly one is the default. The list holds
// no instances at this point, which is why its size equals the number of queues.
TEST_F(CupsClientTest, ListsQueuesWithDefaultAndState)
{
    const auto list = await(getDestinations());
    ASSERT_EQ(list.size(), 2u);
    const Destination *p = find(list, photo);
    const Destination *h = find(list, hires);
    ASSERT_TRUE(p && h);
    EXPECT_TRUE(p->isDefault);
    EXPECT_FALSE(h->isDefault);
    EXPECT_EQ(p->state, 3);
    EXPECT_EQ(p->stateReasons, QStringLiteral("none"));
    EXPECT_EQ(p->instance, std::nullopt);
    // The optional tells an answer from no answer: a reachable server gives a value, while the
    // frozen server further down gives none.
    EXPECT_TRUE(await(tryGetDestinations()).has_value());
}

// Changes one queue step by step and reads the list anew after each change, so a list kept from an
// earlier call would fail here. The state goes from 5 when disabled back to 3 when enabled, and
// stays 3 when jobs are rejected.
TEST_F(CupsClientTest, FollowsPausedRejectedRemovedAndNewQueues)
{
    const QString queue = QStringLiteral("states_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));

    ASSERT_EQ(runCupsTool(tool("cupsdisable"), {queue}), 0);
    const Destination *d = nullptr;
    auto list = await(getDestinations());
    ASSERT_TRUE(d = find(list, queue));
    EXPECT_EQ(d->state, 5);
    EXPECT_EQ(d->stateReasons, QStringLiteral("paused"));

    // Enabled again before it is made to reject, so that the state read next shows the effect of
    // cupsreject alone and not what cupsdisable left.
    ASSERT_EQ(runCupsTool(tool("cupsenable"), {queue}), 0);
    ASSERT_EQ(runCupsTool(tool("cupsreject"), {queue}), 0);
    list = await(getDestinations());
    // Looked up again because assigning the new list ended the life of the entry d pointed to.
    ASSERT_TRUE(d = find(list, queue));
    EXPECT_EQ(d->state, 3);  // rejecting jobs is not a printer state

    // Renamed: CUPS knows no rename; the queue goes and comes back under another name.
    ASSERT_TRUE(removeCupsQueue(queue));
    ASSERT_TRUE(addCupsQueue(queue + QStringLiteral("-2"), QStringLiteral("halvex-photo.ppd")));
    list = await(getDestinations());
    EXPECT_EQ(find(list, queue), nullptr);
    EXPECT_NE(find(list, queue + QStringLiteral("-2")), nullptr);
    ASSERT_TRUE(removeCupsQueue(queue + QStringLiteral("-2")));
    // Back to the fixture's own two queues, as the tests that count them expect.
    EXPECT_EQ(await(getDestinations()).size(), 2u);
}

// A saved instance appears beside its queue, with the same name and the instance part filled in.
// It takes its state from the queue, so both read 3.
TEST_F(CupsClientTest, InstanceIsAnEntryOfItsOwn)
{
    // User instances live in ~/.cups/lpoptions (HOME is the test's own folder).
    ASSERT_EQ(runCupsTool(tool("lpoptions"), {QStringLiteral("-p"), photo + QStringLiteral("/matte"), QStringLiteral("-o"),
                                              QStringLiteral("Finish=Matte")}),
              0);
    const auto list = await(getDestinations());
    const Destination *plain = find(list, photo);
    const Destination *instance = find(list, photo, QStringLiteral("matte"));
    ASSERT_TRUE(plain && instance);
    // The lookups above prove that one has no instance and the other has "matte", yet they compare
    // equal: equality of destinations does not take the instance into account. Code that must tell
    // them apart has to compare the instance itself.
    EXPECT_EQ(*plain, *instance);
    EXPECT_EQ(instance->state, 3);
    // Removes the instance again, or the list would keep three entries for the tests that follow.
    ASSERT_EQ(runCupsTool(tool("lpoptions"), {QStringLiteral("-x"), photo + QStringLiteral("/matte")}), 0);
    EXPECT_EQ(await(getDestinations()).size(), 2u);
}

// Sizes are in points, 72 to the inch, so w288h432 is 288/72 by 432/72, or 4 by 6 inches. An
// unknown queue gives an empty list, and neither outcome may leave a file in the temporary folder.
TEST_F(CupsClientTest, MediaSizesFromThePpd)
{
    const QStringList before = tempFiles();
    const auto sizes = await(getAllDestMedia(photo));
    EXPECT_EQ(tempFiles(), before) << "the temporary PPD copy is deleted";

    // The custom (variable, 0 x 0) entry is left out; PPD order otherwise.
    ASSERT_EQ(sizes.size(), 4u);
    // The last four numbers are the edges of the printable area measured from the lower left
    // corner, not margin widths. Strip2x6 shows the difference: a right margin of 4 on a width of
    // 144 gives right = 140, and a top margin of 6 on a height of 432 gives top = 426.
    struct Expected {
        const char *ppdName, *displayName, *mediaName;
        double width, height, left, bottom, right, top;
    };
    // The 5x7 row is the one whose media name differs from its PPD name. It proves that the two
    // fields are filled separately, which the other three rows could not show.
    const Expected expected[] = {
        {"w288h432", "4x6", "w288h432", 288, 432, 0, 0, 288, 432},
        {"5x7", "5x7", "na_5x7_5x7in_borderless", 360, 504, 0, 0, 360, 504},
        {"w432h576", "6x8", "w432h576", 432, 576, 0, 0, 432, 576},
        {"Strip2x6", "2x6 Strip", "Strip2x6", 144, 432, 4, 6, 140, 426},
    };
    // The size check above is fatal, so the index stays inside both arrays, which have four
    // entries each.
    for (size_t i = 0; i < sizes.size(); ++i) {
        const auto &s = sizes[i];
        const auto &e = expected[i];
        EXPECT_EQ(s.ppdName, QString::fromLatin1(e.ppdName));
        EXPECT_EQ(s.displayName, QString::fromLatin1(e.displayName));
        EXPECT_EQ(s.mediaName, QString::fromLatin1(e.mediaName)) << e.ppdName;
        EXPECT_DOUBLE_EQ(s.width, e.width);
        EXPECT_DOUBLE_EQ(s.height, e.height);
        EXPECT_DOUBLE_EQ(s.left, e.left);
        EXPECT_DOUBLE_EQ(s.bottom, e.bottom);
        EXPECT_DOUBLE_EQ(s.right, e.right);
        EXPECT_DOUBLE_EQ(s.top, e.top);
    }

    const auto hiresSizes = await(getAllDestMedia(hires));
    ASSERT_EQ(hiresSizes.size(), 2u);
    EXPECT_EQ(hiresSizes[0].mediaName, QStringLiteral("na_index-4x6_4x6in"));
    // A margin of half a point has to survive as a fraction; rounding to whole points would give 3
    // or 4.
    EXPECT_DOUBLE_EQ(hiresSizes[0].left, 3.5);

    EXPECT_TRUE(await(getAllDestMedia(QStringLiteral("no_such_queue"))).empty());
    EXPECT_EQ(tempFiles(), before);
}

// Covers the option's text, its choices in order and its default choice. The photo queue's PPD and
// the hires queue's PPD differ in encoding and defaults, so both are read.
TEST_F(CupsClientTest, OptionsWithDefaults)
{
    const QStringList before = tempFiles();
    const auto options = await(getDestinationOptions(photo));
    EXPECT_EQ(tempFiles(), before) << "the temporary PPD copy is deleted";

    QStringList keywords;
    for (const auto &o : options)
        keywords.append(o.keyword);
    for (const char *k : {"PageSize", "PageRegion", "Resolution", "ColorModel", "Finish", "Cutter"})
        EXPECT_TRUE(keywords.contains(QString::fromLatin1(k))) << k;
    // Together with the loop this means exactly these options: six different keywords are present
    // and there are six entries in all, so nothing else can be among them.
    EXPECT_EQ(options.size(), 6u);

    const DestinationOption *finish = findOption(options, QStringLiteral("Finish"));
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->text, QStringLiteral("Print Finish"));
    EXPECT_EQ(finish->defaultChoice, QStringLiteral("Glossy"));
    EXPECT_EQ(finish->choices, (QStringList{"Glossy", "Matte", "Luster"}));

    const DestinationOption *pageSize = findOption(options, QStringLiteral("PageSize"));
    ASSERT_TRUE(pageSize);
    EXPECT_EQ(pageSize->defaultChoice, QStringLiteral("w288h432"));
    // Custom is a choice here although getAllDestMedia leaves the variable size out. The five
    // choices are therefore the four sizes of MediaSizesFromThePpd plus Custom, and the two lists
    // cannot be matched by index.
    EXPECT_EQ(pageSize->choices, (QStringList{"Custom", "w288h432", "5x7", "w432h576", "Strip2x6"}));

    // Marking the defaults leaves PageRegion without a marked choice.
    const DestinationOption *region = findOption(options, QStringLiteral("PageRegion"));
    ASSERT_TRUE(region);
    EXPECT_EQ(region->defaultChoice, QString());

    // Texts of a Latin-1 PPD and of a UTF-8 PPD read as written.
    const DestinationOption *cutter = findOption(options, QStringLiteral("Cutter"));
    ASSERT_TRUE(cutter);
    EXPECT_EQ(cutter->text, QStringLiteral("Découpe"));
    const auto hiresOptions = await(getDestinationOptions(hires));
    const DestinationOption *hiresFinish = findOption(hiresOptions, QStringLiteral("Finish"));
    ASSERT_TRUE(hiresFinish);
    EXPECT_EQ(hiresFinish->text, QStringLiteral("Oberfläche"));
    EXPECT_EQ(hiresFinish->defaultChoice, QStringLiteral("Luster"));
    const DestinationOption *resolution = findOption(hiresOptions, QStringLiteral("Resolution"));
    ASSERT_TRUE(resolution);
    // The same default that DefaultResolution expects as the pair (300, 600), here still in the
    // PPD's own spelling.
    EXPECT_EQ(resolution->defaultChoice, QStringLiteral("300x600dpi"));

    EXPECT_TRUE(await(getDestinationOptions(QStringLiteral("no_such_queue"))).empty());
}

// The unequal pair of the hires queue fixes the order: 300x600dpi must come out as (300, 600), and
// swapped values would go unnoticed on the photo queue. An unknown queue gives nullopt, whereas a
// server that does not answer raises CupsUnavailableError.
TEST_F(CupsClientTest, DefaultResolution)
{
    EXPECT_EQ(await(getDpi(photo)), std::make_pair(300, 300));
    EXPECT_EQ(await(getDpi(hires)), std::make_pair(300, 600));
    EXPECT_EQ(await(getDpi(QStringLiteral("no_such_queue"))), std::nullopt);
}

// Uses a queue of its own, so that the captured jobs counted below are this test's alone. The PNG
// has to arrive byte for byte as image/png, with the last argument as the job's title.
TEST_F(CupsClientTest, PrintFileHandsThePngOverWithItsOptions)
{
    const QString queue = QStringLiteral("print_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));
    const QString png = writePng(QStringLiteral("print"), 60, 90);

    // A mix of options defined by the PPD (PageSize, Finish) and options CUPS handles itself
    // (copies, page-top), since both kinds have to get through in one call. The top margin of
    // 14.17 points is about 5 mm.
    const JobOptions options = {{QStringLiteral("copies"), QStringLiteral("2")},
                                {QStringLiteral("PageSize"), QStringLiteral("5x7")},
                                {QStringLiteral("orientation-requested"), QStringLiteral("4")},
                                {QStringLiteral("Finish"), QStringLiteral("Matte")},
                                {QStringLiteral("page-top"), QStringLiteral("14.17")}};
    const PrintFileResult result = await(printFile(queue, png, options, png));
    ASSERT_TRUE(result.accepted()) << result.error.toStdString();
    EXPECT_GT(result.jobId, 0);

    const auto jobs = waitForCapturedJobs(queue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    const CapturedJob &job = jobs[0];
    // The id returned to the caller and the id the queue's backend saw have to agree, because
    // getJobStatus is later asked by that id.
    EXPECT_EQ(job.id, result.jobId);
    EXPECT_EQ(job.data(), fileBytes(png));
    EXPECT_EQ(job.contentType, QStringLiteral("image/png"));
    EXPECT_EQ(job.title, png);
    EXPECT_EQ(job.copies, 2);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("5x7"));
    EXPECT_EQ(job.options.value(QStringLiteral("Finish")), QStringLiteral("Matte"));
    // CUPS sends page margins as whole points.
    EXPECT_EQ(job.options.value(QStringLiteral("page-top")), QStringLiteral("14"));

    // No options at all: the job still goes, with the driver's defaults.
    const PrintFileResult bare = await(printFile(queue, png, {}, QStringLiteral("bare")));
    ASSERT_TRUE(bare.accepted()) << bare.error.toStdString();
    // Captured jobs accumulate per queue, so the wait is for two in total and the new one is at
    // index 1.
    const auto after = waitForCapturedJobs(queue, 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].copies, 1);
    EXPECT_FALSE(after[1].options.contains(QStringLiteral("Finish")));
    EXPECT_EQ(after[1].title, QStringLiteral("bare"));
    ASSERT_TRUE(removeCupsQueue(queue));
}

// A refusal is returned in the result, not thrown: no job is accepted, the error has text, and the
// same text is logged after "Exception: ". The cases cover a queue that rejects, a queue that does
// not exist and a file that does not exist.
TEST_F(CupsClientTest, RefusedJobIsReportedAndLogged)
{
    const QString queue = QStringLiteral("refuse_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));
    ASSERT_EQ(runCupsTool(tool("cupsreject"), {queue}), 0);
    const QString png = writePng(QStringLiteral("refuse"), 10, 10);

    struct Case {
        const char *name;
        QString printer;
        QString file;
        const char *errorPart;
    };
    const Case cases[] = {
        {"rejecting queue", queue, png, "not accepting jobs"},
        {"unknown queue", QStringLiteral("no_such_queue"), png, ""},
        {"missing file", photo, png + QStringLiteral(".missing"), ""},
    };
    for (const auto &c : cases) {
        // Made anew in each round, so that a line logged for one case cannot satisfy the check of
        // the next.
        log::ScopedLogCapture capture;
        const PrintFileResult result = await(printFile(c.printer, c.file, {}, c.file));
        EXPECT_FALSE(result.accepted()) << c.name;
        EXPECT_FALSE(result.error.isEmpty()) << c.name;
        EXPECT_TRUE(result.error.contains(QString::fromLatin1(c.errorPart))) << c.name << ": " << result.error.toStdString();
        EXPECT_TRUE(capture.contains(QStringLiteral("Exception: ") + result.error)) << c.name;
    }
    EXPECT_TRUE(capturedJobs(queue).empty());
    ASSERT_TRUE(removeCupsQueue(queue));
}

// Noise: a PNG of some hundred kilobytes, far more than stays unsent of a job sent ahead.
QString writeNoisyPng(const QString &name, quint32 seed)
{
    // 300 x 400 pixels with 3 random bytes each are 360,000 bytes, which PNG compression can
    // hardly reduce.
    QImage image(300, 400, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // A linear congruential step; unsigned overflow wraps modulo 2^32, which the sequence
            // relies on. The seed alone decides the picture, so a test that gives its files
            // different seeds can tell them apart by their bytes.
            seed = seed * 1664525u + 1013904223u;
            // The low 8 bits, the least random ones of such a sequence, are dropped, and the other
            // 24 become red, green and blue below an opaque alpha. Seed 1 steps to 1015568748, and
            // shifted right by 8 that is 0x3C8859, so the first pixel is 0xFF3C8859.
            row[x] = 0xFF000000u | (seed >> 8);
        }
    }
    const QString path = freshDir(name) + QStringLiteral("/photo.png");
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

// A captured job's options without those CUPS gives each job (its id, its times).
QMap<QString, QString> optionsAsked(QMap<QString, QString> options)
{
    // Works on its own copy, so the captured job keeps its full options. A further attribute that
    // CUPS sets per job has to be added here, or two otherwise equal jobs would compare as
    // different.
    for (const char *own : {"job-uuid", "date-time-at-creation", "date-time-at-processing", "time-at-creation",
                            "time-at-processing"})
        options.remove(QString::fromLatin1(own));
    return options;
}

QStringList queuedJobs(const QString &queue)
{
    // lpstat prints one line for each job that is not yet finished. Empty parts are skipped so
    // that the line break at the end does not count as a job.
    QString out;
    runCupsTool(tool("lpstat"), {QStringLiteral("-o"), queue}, &out);
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// CUPS makes a job sent ahead only when its end comes, so jobs take their ids in the order
// they are finished, and one that is let go never becomes a job. A finished one is the job
// printFile would have made: the same bytes, title and options.
TEST_F(CupsClientTest, AJobSentAheadIsMadeWhenItIsFinished)
{
    const QString queue = QStringLiteral("ahead_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));
    // Three seeds give three different files, so the bytes of a captured job tell which upload it
    // came from.
    const QString first = writeNoisyPng(QStringLiteral("ahead-first"), 1);
    const QString second = writeNoisyPng(QStringLiteral("ahead-second"), 2);
    const QString letGo = writeNoisyPng(QStringLiteral("ahead-let-go"), 3);
    const JobOptions options = {{QStringLiteral("copies"), QStringLiteral("2")},
                                {QStringLiteral("PageSize"), QStringLiteral("5x7")},
                                {QStringLiteral("Finish"), QStringLiteral("Matte")},
                                {QStringLiteral("page-top"), QStringLiteral("14.17")}};

    // All three uploads are open at the same time on one queue before any of them is finished.
    // Each handle stands for one unfinished job.
    std::shared_ptr<JobSentAhead> firstAhead = await(sendAhead(queue, first, options, first));
    std::shared_ptr<JobSentAhead> secondAhead = await(sendAhead(queue, second, options, second));
    std::shared_ptr<JobSentAhead> letGoAhead = await(sendAhead(queue, letGo, options, letGo));
    ASSERT_TRUE(firstAhead && secondAhead && letGoAhead);
    // Dropping the handle is how a job is let go; no other call is needed. The other two are still
    // open when the queue is looked at next, so they must not show as jobs either.
    letGoAhead.reset();
    EXPECT_TRUE(queuedJobs(queue).empty()) << "a job before its end came";

    // Finished in the opposite order of sending, on purpose: had CUPS numbered the jobs when their
    // upload began, the first would have the lower id. The handle is moved in, so the test keeps
    // no reference to it.
    const PrintFileResult secondJob = await(printFile(queue, second, options, second, std::move(secondAhead)));
    const PrintFileResult firstJob = await(printFile(queue, first, options, first, std::move(firstAhead)));
    ASSERT_TRUE(secondJob.accepted()) << secondJob.error.toStdString();
    ASSERT_TRUE(firstJob.accepted()) << firstJob.error.toStdString();
    EXPECT_LT(secondJob.jobId, firstJob.jobId) << "CUPS made the jobs in the order they were finished";
    // The same file and options without a handle, as the yardstick for the job that was sent
    // ahead.
    const PrintFileResult whole = await(printFile(queue, first, options, first));
    ASSERT_TRUE(whole.accepted()) << whole.error.toStdString();

    const auto jobs = waitForCapturedJobs(queue, 3);
    ASSERT_EQ(jobs.size(), 3u) << "the job let go is not among them";
    // Captured in the order they were finished: index 0 is the second file, 1 the first file sent
    // ahead, 2 the first file submitted whole.
    const CapturedJob &sentAheadJob = jobs[1];
    const CapturedJob &wholeJob = jobs[2];
    EXPECT_EQ(jobs[0].data(), fileBytes(second));
    EXPECT_EQ(sentAheadJob.data(), fileBytes(first));
    EXPECT_EQ(sentAheadJob.data(), wholeJob.data());
    EXPECT_EQ(sentAheadJob.title, wholeJob.title);
    EXPECT_EQ(sentAheadJob.contentType, wholeJob.contentType);
    EXPECT_EQ(sentAheadJob.copies, 2);
    EXPECT_EQ(optionsAsked(sentAheadJob.options), optionsAsked(wholeJob.options));
    EXPECT_EQ(sentAheadJob.options.value(QStringLiteral("Finish")), QStringLiteral("Matte"));
    ASSERT_TRUE(removeCupsQueue(queue));
}

// What the job is finished with decides: a job sent ahead with other options (changed
// meanwhile) is let go and the file submitted whole; a queue that stopped accepting refuses
// the job when it is finished, and the refusal is reported as printFile's.
TEST_F(CupsClientTest, AJobSentAheadIsFinishedOnlyAsItWasSent)
{
    const QString queue = QStringLiteral("ahead_change_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));
    const QString png = writeNoisyPng(QStringLiteral("ahead-change"), 4);
    // Both options differ from the changed set, copies 1 against 3 and Matte against Glossy, so
    // the captured job shows which set it was made with.
    const JobOptions sent = {{QStringLiteral("copies"), QStringLiteral("1")},
                             {QStringLiteral("Finish"), QStringLiteral("Matte")}};
    const JobOptions changed = {{QStringLiteral("copies"), QStringLiteral("3")},
                                {QStringLiteral("Finish"), QStringLiteral("Glossy")}};

    std::shared_ptr<JobSentAhead> ahead = await(sendAhead(queue, png, sent, png));
    ASSERT_TRUE(ahead);
    const PrintFileResult result = await(printFile(queue, png, changed, png, std::move(ahead)));
    ASSERT_TRUE(result.accepted()) << result.error.toStdString();
    const auto jobs = waitForCapturedJobs(queue, 1);
    // Waiting for one job returns as soon as there is one. The pause gives a wrongly finished
    // second job time to turn up before the count is taken.
    QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(300)));
    ASSERT_EQ(capturedJobs(queue).size(), 1u);
    EXPECT_EQ(jobs[0].copies, 3);
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("Finish")), QStringLiteral("Glossy"));

    // Has to be sent while the queue still accepts jobs, since the refusal is meant to come when
    // the job is finished. That is why cupsreject runs only after this handle exists.
    std::shared_ptr<JobSentAhead> refusedAhead = await(sendAhead(queue, png, sent, png));
    ASSERT_TRUE(refusedAhead);
    ASSERT_EQ(runCupsTool(tool("cupsreject"), {queue}), 0);
    log::ScopedLogCapture capture;
    const PrintFileResult refused = await(printFile(queue, png, sent, png, std::move(refusedAhead)));
    EXPECT_FALSE(refused.accepted());
    EXPECT_FALSE(refused.unanswered) << "CUPS answered";
    EXPECT_TRUE(refused.error.contains(QStringLiteral("not accepting jobs"))) << refused.error.toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("Exception: ") + refused.error));
    // Still the one job from the first half; the refused one left nothing behind.
    EXPECT_EQ(capturedJobs(queue).size(), 1u);
    ASSERT_TRUE(removeCupsQueue(queue));
}

// Follows one job from held to completed by its id. A job id CUPS does not know gives nullopt,
// which is different from a status.
TEST_F(CupsClientTest, JobStatusFollowsTheJob)
{
    const QString queue = QStringLiteral("status_q");
    ASSERT_TRUE(addCupsQueue(queue, QStringLiteral("halvex-photo.ppd")));
    const QString png = writePng(QStringLiteral("status"), 20, 30);
    // Without the hold the small job could be completed before the first status is read, and the
    // held state would never be seen.
    const JobOptions held = {{QStringLiteral("job-hold-until"), QStringLiteral("indefinite")}};
    const PrintFileResult result = await(printFile(queue, png, held, png));
    ASSERT_TRUE(result.accepted()) << result.error.toStdString();

    // A held job waits and says why.
    std::optional<JobStatus> status = await(getJobStatus(result.jobId));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, JobState::held);
    EXPECT_TRUE(status->reasons.contains(QStringLiteral("job-hold-until-specified")))
        << status->reasons.join(',').toStdString();
    EXPECT_FALSE(status->isFinished());

    // Releases the hold, after which the queue processes the job in its own time; hence the
    // polling below.
    ASSERT_EQ(runCupsTool(tool("lp"), {QStringLiteral("-i"), QString::number(result.jobId), QStringLiteral("-H"),
                                       QStringLiteral("resume")}),
              0);
    // Asks again until the job is completed. The result goes into the outer status, so the check
    // after the wait looks at the last answer received, and an answer without a value simply means
    // another round.
    EXPECT_TRUE(waitUntil([&] {
        status = await(getJobStatus(result.jobId));
        return status && status->state == JobState::completed;
    }));
    EXPECT_TRUE(status && status->isFinished());

    EXPECT_EQ(await(getJobStatus(999999)), std::nullopt) << "a job CUPS never had";
    ASSERT_TRUE(removeCupsQueue(queue));
}

// cupsd stopped with SIGSTOP: it still accepts connections (the kernel does that) and
// never answers. Every call gives up within its time limit, the event loop keeps running
// meanwhile, the thread pool is never filled with waiting calls, and once cupsd runs again
// the answers come back.
TEST_F(CupsClientTest, AFrozenServerCostsTimeNotTheEventLoop)
{
    const pid_t cupsd = pid_t(qEnvironmentVariableIntValue("HALVEX_CUPSD_PID"));
    // An unset variable reads as 0, and kill with pid 0 signals the caller's whole process group:
    // the test would stop itself. This check therefore has to come before the first kill.
    ASSERT_GT(cupsd, 0);
    ASSERT_EQ(::kill(cupsd, SIGSTOP), 0);
    // Wakes cupsd on every way out of the test, including the early return of a failed ASSERT. A
    // server left stopped would make the tests after this one run into their time limits.
    struct Thaw {
        pid_t pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{cupsd};

    // Time since the probe last fired. The probe asks for a tick every 5 ms, so while the event
    // loop is free the gaps stay near that, and a blocking call on this thread shows as one long
    // gap.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int busiestPool = 0;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // restart returns the elapsed time and begins the next measurement in one step, so no time
        // is lost between two gaps.
        longestGap = std::max(longestGap, sinceTick.restart());
        busiestPool = std::max(busiestPool, QThreadPool::globalInstance()->activeThreadCount());
    });
    sinceTick.start();
    probe.start();

    // More calls than may run at once, of every kind; none may outlast its limit by far.
    QElapsedTimer elapsed;
    elapsed.start();
    auto all = []() -> QCoro::Task<std::vector<bool>> {
        // QCoro tasks start when they are called, not when they are awaited. All seven calls,
        // three rounds of two queries and one print, are thus under way together before the first
        // co_await below.
        std::vector<QCoro::Task<bool>> calls;
        for (int i = 0; i < 3; ++i) {
            // The lambda captures nothing, and has to stay that way: it is a temporary that is
            // gone after this statement, while its coroutine runs on. Captures live in the lambda
            // object and would dangle.
            calls.push_back([]() -> QCoro::Task<bool> { co_return (co_await tryGetDestinations()).has_value(); }());
            // A frozen server is no answer: never "this printer has no resolution".
            calls.push_back([]() -> QCoro::Task<bool> {
                bool unreachable = false;
                try {
                    co_return (co_await getDpi(photo)).has_value();
                } catch (const CupsUnavailableError &) {
                    unreachable = true;
                }
                EXPECT_TRUE(unreachable);
                co_return false;
            }());
        }
        // The one call that uploads a file, so the bound on the total time below is taken from
        // uploadTimeLimit.
        calls.push_back([]() -> QCoro::Task<bool> {
            const QString png = writePng(QStringLiteral("frozen"), 4, 4);
            co_return (co_await printFile(photo, png, {}, png)).accepted();
        }());
        std::vector<bool> answers;
        // Awaiting in turn adds no delay of its own, since the calls are already running; a call
        // that ended earlier gives its result at once.
        for (auto &call : calls)
            answers.push_back(co_await call);
        co_return answers;
    }();
    const std::vector<bool> answers = await(std::move(all));
    // Stopped before the checks, so that both measurements cover the frozen time alone.
    probe.stop();
    for (bool answered : answers)
        EXPECT_FALSE(answered);
    // The multiple leaves room for calls that first have to wait for others to end, because no
    // more than concurrentCallLimit may run at once.
    EXPECT_LT(elapsed.elapsed(), 3 * uploadTimeLimit.count());
    // A call that blocked the loop would hold it for its time limit; a busy machine's
    // scheduling stays far below that.
    EXPECT_LT(longestGap, queryTimeLimit.count() / 5) << "the event loop stalled while CUPS was frozen";
    // A waiting call occupies a pool thread. The limit keeps the rest of the pool free for other
    // work while CUPS does not answer.
    EXPECT_LE(busiestPool, concurrentCallLimit);

    ::kill(cupsd, SIGCONT);
    // cupsd was woken explicitly just before, because the guard acts only at the end of the test
    // and these calls need a running server. The signal the guard sends later has no effect on a
    // process that already runs.
    const std::optional<std::vector<Destination>> back = await(tryGetDestinations());
    ASSERT_TRUE(back);
    EXPECT_TRUE(find(*back, photo));
    // A query that failed while the server was frozen gives its usual value again, so the failure
    // was not remembered.
    EXPECT_EQ(await(getDpi(photo)), std::make_pair(300, 300));
}
