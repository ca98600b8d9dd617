// A private cupsd (tests/support/cupsd-fixture) as a real IPP client of an emulated printer:
// its queue points at the endpoint, and `lp` prints a JPEG through CUPS's ipp backend
// (Get-Printer-Attributes, Validate-Job, Create-Job + Send-Document, job polling).

#include "ipp_test_server.h"

#include <QImage>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

class CupsClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_PORT"))
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
        ASSERT_TRUE(server.start());
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), freshDir(QStringLiteral("lp-home")));
        photo = freshDir(QStringLiteral("lp")) + QStringLiteral("/photo.jpg");
        QImage image(300, 450, QImage::Format_RGB32);
        image.fill(qRgb(20, 120, 220));
        ASSERT_TRUE(image.save(photo, "JPEG"));
    }

    ToolResult tool(const QString &name, const QStringList &args)
    {
        const QString path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        return runTool(path, args, 60000, env);
    }

    // Adds a queue for an emulated printer; the remaining options choose how CUPS drives it.
    void addQueue(const QString &queue, const QString &key, const QStringList &options)
    {
        const ToolResult r =
            tool(QStringLiteral("lpadmin"), QStringList{"-p", queue, "-E", "-v", server.url(key)} + options);
        ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    }

    // Prints the photo on the queue and waits for CUPS to report the job completed.
    void printAndWait(const QString &queue, const QStringList &options = {})
    {
        const ToolResult lp = tool(QStringLiteral("lp"), QStringList{"-d", queue} + options + QStringList{photo});
        ASSERT_EQ(lp.exitCode, 0) << lp.output.toStdString();
        const bool done = waitUntil(
            [&] {
                const ToolResult completed = tool(QStringLiteral("lpstat"), {"-W", "completed", "-o", queue});
                return completed.output.contains(queue + QLatin1Char('-'));
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(done) << tool(QStringLiteral("lpstat"), {"-l", "-o", queue, "-p", queue}).output.toStdString();
    }

    QByteArray photoBytes() const
    {
        QFile f(photo);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    IppTestServer server;
    QProcessEnvironment env;
    QString photo;
};

TEST_F(CupsClientTest, RawQueuePrintsTheJpegUnchanged)
{
    addQueue(QStringLiteral("booth_4x6"), QStringLiteral("w288h432-normal"),
             {"-m", "raw", "-o", "document-format=image/jpeg"});
    printAndWait(QStringLiteral("booth_4x6"), {"-n", "2", "-t", "from cups"});

    ASSERT_EQ(server.received.size(), 1);
    const ReceivedJob &got = server.received[0];
    EXPECT_EQ(got.document, photoBytes());
    ASSERT_TRUE(got.entry);
    EXPECT_EQ(got.entry->key, QStringLiteral("w288h432-normal"));
    EXPECT_EQ(got.job->documentFormat(), QStringLiteral("image/jpeg"));
    EXPECT_EQ(got.job->copies(), 2);
    EXPECT_EQ(got.job->jobName(), QStringLiteral("from cups"));
    EXPECT_EQ(got.job->state(), IppJobState::completed);
}

TEST_F(CupsClientTest, EverywhereQueueOnTheStripPrinter)
{
    // CUPS builds the queue's driver from the printer's own attributes.
    addQueue(QStringLiteral("booth_strip"), QStringLiteral("Strip2x6-strip"), {"-m", "everywhere"});
    printAndWait(QStringLiteral("booth_strip"));

    ASSERT_EQ(server.received.size(), 1);
    const ReceivedJob &got = server.received[0];
    ASSERT_TRUE(got.entry);
    EXPECT_EQ(got.entry->printMode, PrintMode::strip);
    // CUPS may convert the photo (to URF or JPEG); whatever it sends is a format we take.
    const QString format = got.job->documentFormat().value_or(QString());
    EXPECT_TRUE(format == QStringLiteral("image/jpeg") || format == QStringLiteral("image/urf")
                || format == QStringLiteral("image/png"))
        << format.toStdString();
    EXPECT_FALSE(got.document.isEmpty());
    EXPECT_EQ(got.job->state(), IppJobState::completed);
}

} // namespace
