// What the CUPS layer answers when no CUPS server can be reached: "don't know", never "no
// printers" where the difference matters.
#include "cups/cups_client.h"
#include "cups/cups_errors.h"
#include "cups/cups_jobs.h"
#include "cups/printing_plugin.h"
#include "db/database.h"
#include "printing/printers.h"
#include "support/test_env.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace halvex;
using namespace halvex::cups;
using namespace halvex::test;

namespace {

// Points the CUPS client at a dead port once, before the first test of the suite. The environment
// variable is not restored afterwards, so it holds for whatever runs later in the same process.
class CupsUnreachableTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A loopback port that nobody listens on any more: connections are refused at once.
        QTcpServer probe;
        // Port 0 lets the system pick a free port, which is read back before the probe is closed.
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        const QByteArray server = "127.0.0.1:" + QByteArray::number(probe.serverPort());
        probe.close();
        setenv("CUPS_SERVER", server.constData(), 1);
    }
};

} // namespace

TEST_F(CupsUnreachableTest, ListingTellsUnknownFromEmpty)
{
    // The same failure shows in three ways: the try form answers no value, the plain form an empty
    // list, and the plugin calls throw. Only the plain form can't be told from a system without
    // printers.
    EXPECT_EQ(await(tryGetDestinations()), std::nullopt);
    EXPECT_TRUE(await(getDestinations()).empty());
    EXPECT_THROW((void)await(PrintingPlugin::listPrinters()), CupsUnavailableError);
    EXPECT_THROW(await(PrintingPlugin::listJobs(QStringLiteral("halvex_photo"))), CupsUnavailableError);

    const QString dir = freshDir(QStringLiteral("unreachable"));
    auto database = await(db::Database::open(dir + QStringLiteral("/.halvex.db")));
    await(Printers::initialize(database));
    EXPECT_EQ(await(Printers::instance().tryList()), std::nullopt);
    EXPECT_TRUE(await(Printers::instance().list()).empty());
    // Drops the shared instance before its database is closed, so the next test can initialize its
    // own.
    Printers::reset();
    await(database->close());
}

TEST_F(CupsUnreachableTest, EveryOtherCallFailsQuietlyOrReportsIt)
{
    EXPECT_TRUE(await(getAllDestMedia(QStringLiteral("halvex_photo"))).empty());
    EXPECT_TRUE(await(getDestinationOptions(QStringLiteral("halvex_photo"))).empty());
    // "CUPS did not answer" is no "the printer has no resolution" and no refusal of the job.
    EXPECT_THROW((void)await(getDpi(QStringLiteral("halvex_photo"))), CupsUnavailableError);
    EXPECT_THROW((void)await(findJob(QStringLiteral("/tmp/print-x.png"), 0)), CupsUnavailableError);
    // The file doesn't exist either, yet the result has to say that CUPS gave no answer, so that a
    // caller doesn't take it for a rejected job.
    const PrintFileResult result = await(printFile(QStringLiteral("halvex_photo"), QStringLiteral("/nonexistent.png"), {}, {}));
    EXPECT_FALSE(result.accepted());
    EXPECT_TRUE(result.unanswered);
    EXPECT_FALSE(result.error.isEmpty());

    const QString dir = freshDir(QStringLiteral("unreachable-print"));
    auto database = await(db::Database::open(dir + QStringLiteral("/.halvex.db")));
    await(Printers::initialize(database));
    const Printer printer{QStringLiteral("halvex_photo"), true, PrinterStatus::connected};
    EXPECT_THROW((void)await(Printers::instance().getDpi(printer)), CupsUnavailableError);
    const PrintSize size{QStringLiteral("4x6"), QStringLiteral("w288h432"), 101.6, 152.4};
    // The image at this path is never created. The exception type shows that the missing server is
    // what gets reported.
    EXPECT_THROW((void)await(Printers::instance().print(1, dir + QStringLiteral("/p.png"), PrintMode::normal, std::nullopt,
                                                        size, printer)),
                 CupsUnavailableError);
    Printers::reset();
    await(database->close());
}
