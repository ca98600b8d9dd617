// The IPP endpoint over HTTP on loopback, spoken to by ipptool with the project's own
// .test files (tests/ipp/ipptool) and by a raw socket where ipptool cannot go.

#include "ipp/ipp_codec.h"
#include "ipp/ipp_operations.h"
#include "ipp_test_server.h"
#include "urf_fixtures.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QTcpSocket>
#include <QTimer>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace halvex;
using namespace halvex::test;

namespace {

// The one stock ipptool check the printers do not meet on purpose: status-message is
// textWithLanguage (see the comment at the top of ipptool/printer-attributes.test).
bool isKnownStockDifference(const QString &error)
{
    // A prefix match accepts whatever ipptool appends after the tag name, while status-message
    // with some other wrong tag still counts as an error.
    return error.startsWith(QStringLiteral("status-message (text(255)) has wrong value tag textWithLanguage"));
}

// One test of a report. The defaults count as failed without errors, so a test dict that lacks a
// Successful value is caught by expectPassed instead of passing.
struct IpptoolTest {
    QString name;
    bool successful = false;
    QStringList errors;
};

// Reads the tests of ipptool's XML plist report (-X).
QList<IpptoolTest> parseReport(const QString &xml)
{
    // A single forward pass finds the test dicts by nesting depth. In the plist the top dict has
    // depth 1 and holds the Tests key, so testsDepth becomes 2; each dict that then opens at depth
    // 2 starts a new entry, and dicts nested deeper inside a test are ignored.
    QList<IpptoolTest> tests;
    QXmlStreamReader r(xml);
    // Counts open dicts only; arrays do not change it, so the strings inside an Errors array are
    // still seen at the depth of their test.
    int depth = 0;       // dict depth
    int testsDepth = -1; // dict depth of the test dicts
    QString key;
    bool inErrors = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            const auto n = r.name();
            if (n == QLatin1String("dict")) {
                ++depth;
                // Equality, not "at least": a dict at depth 3 belongs to the current test and must
                // not open another entry.
                if (depth == testsDepth)
                    tests.append(IpptoolTest{});
            } else if (n == QLatin1String("key")) {
                // The text read also consumes the closing key tag. The key then stays in force
                // until the next one, which is how a plist value is paired with the name before
                // it.
                key = r.readElementText();
                // Fixed at the first Tests key; a later key of that name inside a test cannot move
                // the depth.
                if (key == QLatin1String("Tests") && testsDepth < 0)
                    testsDepth = depth + 1;
            } else if (depth == testsDepth && !tests.isEmpty()) {
                // While the Errors array is read, key is still "Errors", so its strings miss this
                // branch and fall through to the inErrors one. The isEmpty() check in the
                // condition above guards the last() calls here.
                if (key == QLatin1String("Name") && n == QLatin1String("string"))
                    tests.last().name = r.readElementText();
                else if (key == QLatin1String("Successful") && (n == QLatin1String("true") || n == QLatin1String("false")))
                    tests.last().successful = n == QLatin1String("true");
                else if (key == QLatin1String("Errors") && n == QLatin1String("array"))
                    inErrors = true;
                else if (inErrors && n == QLatin1String("string"))
                    tests.last().errors << r.readElementText();
            }
        } else if (r.isEndElement()) {
            // Must mirror the increment at the start tag, or the tests after this one would be
            // looked for at the wrong depth. The first array end after Errors closes the error
            // list.
            if (r.name() == QLatin1String("dict"))
                --depth;
            else if (r.name() == QLatin1String("array") && inErrors)
                inErrors = false;
        }
    }
    // The loop also ends on broken or cut-off XML, because atEnd() is true after a parse error.
    // What was gathered so far is returned, and a caller that asserts the number of tests notices
    // the shortfall.
    return tests;
}

// Gives each test its own server and a directory of sample documents. ipptool() runs a .test file
// against the server and returns its report, expectPassed() judges the report, and received() and
// fileBytes() let a test compare what the intake got with what was on disk.
class IppHttpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure during SetUp keeps the test body from running, so the tests can count on
        // a started server and existing documents.
        ASSERT_TRUE(server.start());
        docs = freshDir(QStringLiteral("docs"));
        // A gradient instead of a flat colour gives the encoders varied pixels. The values stay
        // within a byte: x * 2 ends at 238 for x = 119, and y ends at 179.
        QImage photo(120, 180, QImage::Format_RGB32);
        for (int y = 0; y < photo.height(); ++y)
            for (int x = 0; x < photo.width(); ++x)
                photo.setPixel(x, y, qRgb(x * 2, y, 128));
        ASSERT_TRUE(photo.save(docs + QStringLiteral("/photo.jpg"), "JPEG"));
        ASSERT_TRUE(photo.save(docs + QStringLiteral("/photo.png"), "PNG"));
        // An ASSERT that fails inside writeFile returns from the helper alone, but gtest records
        // it as fatal and still skips the test body.
        writeFile(QStringLiteral("/page.urf"), urfSolidPage(64, 96, 200, 30, 40));
        writeFile(QStringLiteral("/doc.pdf"), QByteArrayLiteral("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"));
    }

    // Returns void because gtest's ASSERT macros need that. The name is appended to docs as it
    // stands, so it must begin with a slash; the bytes are flushed when the QFile goes out of
    // scope.
    void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(docs + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Runs one of the project's .test files; answers its per-test report.
    QList<IpptoolTest> ipptool(const QString &file, const QString &key = QStringLiteral("w288h432-normal"))
    {
        // The function returns a value, so it cannot use ASSERT. An unknown key is therefore
        // recorded as a failure and the run goes on; the conditionals below keep the empty
        // optional from being dereferenced.
        const auto entry = server.registry.entry(key);
        EXPECT_TRUE(entry.has_value());
        // -X asks for the XML report that parseReport reads, -I goes on after a failed test so the
        // later ones are reported too, and -T limits the wait to 10 seconds. Each -d defines a
        // variable for the .test file, which gets the expected media and name from the registry
        // entry and not from constants. The URI and the file must come last.
        const QStringList args{
            QStringLiteral("-X"),
            QStringLiteral("-I"),
            QStringLiteral("-T"), QStringLiteral("10"),
            QStringLiteral("-d"), QStringLiteral("job_user=tester"),
            QStringLiteral("-d"), QStringLiteral("printer_uri=") + (entry ? entry->printer->printerUri() : QString()),
            QStringLiteral("-d"), QStringLiteral("printer_name=") + (entry ? entry->name : QString()),
            QStringLiteral("-d"), QStringLiteral("media=") + (entry ? entry->printer->mediaKeyword().value_or(QString()) : QString()),
            QStringLiteral("-d"), QStringLiteral("media_x=") + QString::number(entry ? entry->printer->mediaWidth().value_or(0) : 0),
            QStringLiteral("-d"), QStringLiteral("media_y=") + QString::number(entry ? entry->printer->mediaHeight().value_or(0) : 0),
            QStringLiteral("-d"), QStringLiteral("jpeg=") + docs + QStringLiteral("/photo.jpg"),
            QStringLiteral("-d"), QStringLiteral("png=") + docs + QStringLiteral("/photo.png"),
            QStringLiteral("-d"), QStringLiteral("urf=") + docs + QStringLiteral("/page.urf"),
            QStringLiteral("-d"), QStringLiteral("pdf=") + docs + QStringLiteral("/doc.pdf"),
            server.url(key),
            sourcePath(QStringLiteral("tests/ipp/ipptool/") + file),
        };
        // The exit code is not looked at: ipptool also reports failure for the accepted stock
        // difference, so the verdict is left to expectPassed.
        const ToolResult result = runTool(QStringLiteral("/usr/bin/ipptool"), args);
        // Drops anything the tool printed ahead of the XML declaration, which would otherwise stop
        // the XML reader at once.
        const QString xml = result.output.mid(result.output.indexOf(QStringLiteral("<?xml")));
        const auto tests = parseReport(xml);
        // IPP_DUMP=1 shows ipptool's whole report when a test needs looking into.
        if (qEnvironmentVariableIsSet("IPP_DUMP"))
            qDebug().noquote() << xml;
        // expectPassed has nothing to object to in an empty list, so a run that yielded no report
        // has to fail here, with the raw output as the explanation.
        EXPECT_FALSE(tests.isEmpty()) << result.output.toStdString();
        return tests;
    }

    // Every test passed, or failed only on the documented stock difference.
    static void expectPassed(const QList<IpptoolTest> &tests)
    {
        // Works from the error texts first and the success flag second. A test that failed with
        // nothing but the known status-message error passes; one further error makes it fail, and
        // the message lists just the unexpected ones.
        for (const auto &t : tests) {
            QStringList unexpected;
            for (const auto &e : t.errors)
                if (!isKnownStockDifference(e))
                    unexpected << e;
            EXPECT_TRUE(unexpected.isEmpty()) << t.name.toStdString() << ":\n  "
                                              << unexpected.join(QStringLiteral("\n  ")).toStdString();
            // Without this check a failed test with an empty error list would slip through, since
            // there is no unexpected text to complain about.
            if (!t.successful) {
                EXPECT_FALSE(t.errors.isEmpty()) << t.name.toStdString() << " failed without errors";
            }
        }
    }

    // value() gives a default ReceivedJob for an index out of range, so a missing job shows up as
    // a failed comparison and not as a crash.
    QByteArray received(int index) const { return server.received.value(index).document; }

    // Takes the same slash-led names as writeFile.
    QByteArray fileBytes(const QString &name) const
    {
        QFile f(docs + name);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    // Holds the registry, the HTTP server and the list of received jobs. A new fixture object is
    // built for each test, so jobs and changed limits do not carry over.
    IppTestServer server;
    // Has no trailing slash, which is why the document names start with one.
    QString docs;
};

TEST_F(IppHttpTest, GetPrinterAttributes)
{
    const auto tests = ipptool(QStringLiteral("printer-attributes.test"));
    // The count is pinned because a report cut short would otherwise pass on the tests it does
    // contain. It has to follow the .test file when tests are added there.
    ASSERT_EQ(tests.size(), 2);
    expectPassed(tests);
}

TEST_F(IppHttpTest, GetPrinterAttributesOfAStripPrinter)
{
    const auto entry = server.registry.entry(QStringLiteral("Strip2x6-strip"));
    ASSERT_TRUE(entry);
    // The name contains an en dash, so this run also takes a non-ASCII printer_name through the
    // command line and the reply.
    EXPECT_EQ(entry->name, QStringLiteral("Studio \u2013 2x6 Strip"));
    EXPECT_EQ(entry->printer->mediaKeyword(), QStringLiteral("custom_2x6in_2x6in"));
    const auto tests = ipptool(QStringLiteral("printer-attributes.test"), QStringLiteral("Strip2x6-strip"));
    ASSERT_EQ(tests.size(), 2);
    expectPassed(tests);
}

TEST_F(IppHttpTest, ValidateJob)
{
    const auto tests = ipptool(QStringLiteral("validate-job.test"));
    ASSERT_EQ(tests.size(), 2);
    expectPassed(tests);
    // Validation must stay free of side effects: no job may reach the intake.
    EXPECT_TRUE(server.received.isEmpty());
}

TEST_F(IppHttpTest, PrintJobWithJpegPngAndUrf)
{
    const auto tests = ipptool(QStringLiteral("print-job.test"));
    // Nine tests run but three documents arrive, so the report and the intake are checked
    // separately.
    ASSERT_EQ(tests.size(), 9);
    expectPassed(tests);

    // Three documents reached the intake unchanged, with the entry of the path.
    ASSERT_EQ(server.received.size(), 3);
    EXPECT_EQ(received(0), fileBytes(QStringLiteral("/photo.jpg")));
    EXPECT_EQ(received(1), fileBytes(QStringLiteral("/photo.png")));
    EXPECT_EQ(received(2), fileBytes(QStringLiteral("/page.urf")));
    const auto &first = server.received[0];
    ASSERT_TRUE(first.entry);
    EXPECT_EQ(first.entry->key, QStringLiteral("w288h432-normal"));
    EXPECT_EQ(first.job->copies(), 2);
    EXPECT_EQ(first.job->documentFormat(), QStringLiteral("image/jpeg"));
    EXPECT_EQ(server.received[2].job->documentFormat(), QStringLiteral("image/urf"));
    // Completed jobs let go of their documents.
    EXPECT_TRUE(first.job->documentData().isEmpty());
}

TEST_F(IppHttpTest, CreateJobThenSendDocument)
{
    const auto tests = ipptool(QStringLiteral("create-send.test"));
    // Five requests make up one job, which is why a single entry is expected at the intake below.
    ASSERT_EQ(tests.size(), 5);
    expectPassed(tests);
    ASSERT_EQ(server.received.size(), 1);
    EXPECT_EQ(received(0), fileBytes(QStringLiteral("/photo.jpg")));
    EXPECT_EQ(server.received[0].job->jobName(), QStringLiteral("two-step"));
}

TEST_F(IppHttpTest, AJobTakesOneDocumentAndUnsupportedCompressionIsRefused)
{
    const auto tests = ipptool(QStringLiteral("one-document.test"));
    ASSERT_EQ(tests.size(), 9);
    expectPassed(tests);
    // Only the first Send-Document reached the intake; the refused Print-Job made no job.
    ASSERT_EQ(server.received.size(), 1);
    const auto printer = server.registry.entry(QStringLiteral("w288h432-normal"))->printer;
    // Two jobs are listed although one document was handed over, so a job exists from its creation
    // and not from the arrival of its document.
    EXPECT_EQ(printer->jobs().size(), 2);
}

TEST_F(IppHttpTest, CancelJobAndGetJobs)
{
    // Runs first so that the printer already has jobs from print-job.test when the later files
    // run; the three runs share one server and the order matters.
    expectPassed(ipptool(QStringLiteral("print-job.test")));
    const auto cancel = ipptool(QStringLiteral("cancel-job.test"));
    ASSERT_EQ(cancel.size(), 6);
    expectPassed(cancel);
    // A job still waiting for its document keeps the not-completed list non-empty.
    server.registry.entry(QStringLiteral("w288h432-normal"))->printer->createJob({}, IppMessage{});
    const auto jobs = ipptool(QStringLiteral("get-jobs.test"));
    ASSERT_EQ(jobs.size(), 5);
    expectPassed(jobs);
}

TEST_F(IppHttpTest, UnsupportedOperationsAndWrongTypes)
{
    // These requests are meant to be turned down; a test counts as successful when the refusal is
    // the one its .test file expects.
    const auto tests = ipptool(QStringLiteral("unsupported.test"));
    ASSERT_EQ(tests.size(), 3);
    expectPassed(tests);
}

// ---- what ipptool cannot send: raw HTTP exchanges -------------------------------------

struct RawReply {
    // Stays 0 when no complete header block arrived, so a caller comparing with 200 or 404 fails
    // plainly on a timeout.
    int httpStatus = 0;
    QByteArray headers;
    QByteArray body;
};

// One HTTP/1.1 POST over a fresh connection; reads the answer to its Content-Length.
RawReply post(quint16 port, const QByteArray &path, const QByteArray &body,
              const QByteArray &contentType = "application/ipp", const QByteArray &extraHeaders = {})
{
    // The socket makes progress only while events are processed, so the waiting here goes through
    // waitUntil and not through a plain sleep.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    RawReply reply;
    // A connection that does not come up in time yields the default reply with status 0.
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
        return reply;
    // The blank line that ends the head is added after extraHeaders, so each extra header must
    // bring its own line break.
    socket.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType
                 + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n");
    socket.write(body);
    QByteArray data;
    qsizetype headerEnd = -1;
    qsizetype length = -1;
    // Runs repeatedly and adds to data each time, because head and body may arrive in any number
    // of pieces. The head is parsed once, when its blank line is first seen; from then on the
    // length is known and only the size is checked.
    waitUntil([&] {
        data += socket.readAll();
        if (headerEnd < 0) {
            headerEnd = data.indexOf("\r\n\r\n");
            if (headerEnd >= 0) {
                const QByteArray head = data.left(headerEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                // The 15 is the length of "content-length:", so the slice runs from after the
                // colon to the end of that header line; " 120" is trimmed and becomes 120. A reply
                // without the header is taken to have no body.
                length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
        }
        // The 4 covers the blank line: a head that ends at offset 100 with a length of 50 is
        // complete at 154 bytes.
        return headerEnd >= 0 && data.size() >= headerEnd + 4 + length;
    });
    if (headerEnd < 0)
        return reply;
    reply.headers = data.left(headerEnd);
    // In "HTTP/1.1 200 OK" the version and the space take positions 0 to 8, so the code is the
    // three characters from position 9.
    reply.httpStatus = reply.headers.mid(9, 3).toInt();
    // Limited to the announced length; if the wait ran out midway, the body is shorter than that.
    reply.body = data.mid(headerEnd + 4, length);
    return reply;
}

// Two callers rely on this layout. attributeFlood chops the last byte as the end-of-attributes
// tag, so there must be no document data, and the flood test overwrites the values of the last
// attribute, so requested-attributes must stay last.
QByteArray getPrinterAttributesRequest(int major, int minor, qint32 requestId)
{
    IppMessage m;
    m.versionMajor = major;
    m.versionMinor = minor;
    m.operationOrStatus = IppOp::getPrinterAttributes;
    m.requestId = requestId;
    m.groups.append(IppAttributeGroup{
        IppGroupTag::operation,
        {IppAttribute::of(QStringLiteral("attributes-charset"), IppTag::charset, QStringLiteral("utf-8")),
         IppAttribute::of(QStringLiteral("attributes-natural-language"), IppTag::naturalLanguage,
                          QStringLiteral("en")),
         IppAttribute::of(QStringLiteral("requested-attributes"), IppTag::keyword,
                          QStringLiteral("printer-name"))}});
    return IppCodec::encode(m);
}

TEST_F(IppHttpTest, RepliesCarryTheirLengthAndTheRequestId)
{
    // The id 77 is arbitrary; the reply has to repeat it, as that is how an IPP client matches a
    // reply to its request.
    const RawReply reply = post(server.server.port(), "/ipp/print/w288h432-normal",
                                getPrinterAttributesRequest(2, 0, 77));
    ASSERT_EQ(reply.httpStatus, 200);
    EXPECT_TRUE(reply.headers.toLower().contains("content-type: application/ipp"));
    EXPECT_TRUE(reply.headers.toLower().contains("content-length: " + QByteArray::number(reply.body.size())));
    const IppMessage m = IppCodec::decode(reply.body);
    // A 2.0 request is answered in 1.1.
    EXPECT_EQ(m.versionMajor, 1);
    EXPECT_EQ(m.versionMinor, 1);
    EXPECT_EQ(m.requestId, 77);
    EXPECT_EQ(m.operationOrStatus, IppStatus::ok);
}

TEST_F(IppHttpTest, OtherRequestsGoOnToTheNextStage)
{
    // The path names an existing printer, so the 404 is due to the content type alone: the
    // endpoint leaves the request to whatever follows it.
    EXPECT_EQ(post(server.server.port(), "/ipp/print/w288h432-normal", "hello", "text/plain").httpStatus, 404);
    // "application/ipp" with parameters is still IPP.
    const RawReply withCharset = post(server.server.port(), "/ipp/print/w288h432-normal",
                                      getPrinterAttributesRequest(1, 1, 5), "application/ipp; charset=utf-8");
    EXPECT_EQ(withCharset.httpStatus, 200);
    EXPECT_EQ(IppCodec::decode(withCharset.body).requestId, 5);
}

TEST_F(IppHttpTest, UnknownKeyAndOversizedBody)
{
    const RawReply unknown = post(server.server.port(), "/ipp/print/nope", getPrinterAttributesRequest(1, 1, 9));
    // IPP errors travel inside a successful HTTP exchange, so the status is 200 and the refusal is
    // in the decoded message.
    ASSERT_EQ(unknown.httpStatus, 200);
    const IppMessage m = IppCodec::decode(unknown.body);
    EXPECT_EQ(m.operationOrStatus, IppStatus::notFound);
    // The request was sent with id 9, yet this reply carries 0; the attribute flood further down
    // does get its own id back.
    EXPECT_EQ(m.requestId, 0);

    // A body announced above 50 MiB is refused before it is sent (the client waits for
    // "100 Continue" and never gets it).
    QTcpSocket socket;
    // post() would send the whole body, so this exchange is written by hand and stops after the
    // head.
    socket.connectToHost(QHostAddress::LocalHost, server.server.port());
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    // 50 * 1024 * 1024 is 52428800, so the announced length is a single byte over the limit.
    socket.write("POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                 "Expect: 100-continue\r\nContent-Length: 52428801\r\n\r\n");
    QByteArray data;
    ASSERT_TRUE(waitUntil([&] {
        data += socket.readAll();
        // The 4 skips the blank line and the 8 is the fixed IPP header: version, status and
        // request id. More than that must be there before the message is worth decoding.
        return data.contains("\r\n\r\n") && data.size() > data.indexOf("\r\n\r\n") + 4 + 8;
    }));
    EXPECT_FALSE(data.startsWith("HTTP/1.1 100"));
    const IppMessage tooLarge = IppCodec::decode(data.mid(data.indexOf("\r\n\r\n") + 4));
    EXPECT_EQ(tooLarge.operationOrStatus, IppStatus::requestEntityTooLarge);
    // The counter is static and so shared by the tests of this process; one that is not released
    // would upset those that expect exactly 1 or 0.
    EXPECT_EQ(IppRequestHandler::inFlight(), 0);
}

TEST_F(IppHttpTest, BodyStreamedPastTheCapIsCutOff)
{
    // Chunked, so nothing is announced: the cap is found while the body arrives.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.server.port());
    ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n");
    const QByteArray chunk(1024 * 1024, 'x');
    // A chunk is its size in hexadecimal, a line break, the bytes and another line break; 1 MiB is
    // written as 100000.
    const QByteArray framed = QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    QByteArray data;
    // The client would send 120 MB; the endpoint must answer once it has read past its
    // 50 MB cap (what the client and the kernel buffer on top of that varies with load).
    int sent = 0;
    waitUntil(
        [&] {
            // Keeps less than about 5 MiB waiting in the socket. Without the bound the loop would
            // queue the chunks regardless of what the server reads, and sent would say nothing
            // about when the answer came.
            if (sent < 120 && socket.bytesToWrite() < 4 * 1024 * 1024) {
                socket.write(framed);
                ++sent;
            }
            data += socket.readAll();
            return data.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
        },
        std::chrono::seconds(20));
    // The first wait stops at the end of the head, so this one lets the IPP message behind it
    // arrive before it is decoded.
    waitUntil([&] {
        data += socket.readAll();
        return data.size() > data.indexOf("\r\n\r\n") + 4 + 8;
    });
    ASSERT_TRUE(data.startsWith("HTTP/1.1 200")) << data.left(200).toStdString();
    const IppMessage m = IppCodec::decode(data.mid(data.indexOf("\r\n\r\n") + 4));
    EXPECT_EQ(m.operationOrStatus, IppStatus::requestEntityTooLarge);
    // If the 120 chunks had all been queued, the refusal could have come at the end of the upload,
    // and the test would not show a cut-off.
    EXPECT_LT(sent, 120);
    // Waited for, not read once, because the request may be released a little after its answer
    // reaches the client.
    EXPECT_TRUE(waitUntil([] { return IppRequestHandler::inFlight() == 0; }));
}

TEST_F(IppHttpTest, MalformedRequestsAreTheClientsFault)
{
    // Broken framing is the client's fault: 400 and the connection closes, whether the HTTP
    // layer finds it before the endpoint runs or while the endpoint reads the body.
    const QByteArray head = "POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n";
    const QByteArray request = getPrinterAttributesRequest(1, 1, 3);
    // The first two cases fail at the first size line. In the third, the size says 4 but the
    // request goes on, so its fifth byte stands where a line break belongs. The fourth sends a
    // valid 8-byte chunk first, so the bad size turns up after body reading could begin. The last
    // has a sound body and lacks only the Host header.
    struct Case {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"chunk size not hexadecimal", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"chunk size overflows", head + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n"},
        {"chunk longer than announced",
         head + "Transfer-Encoding: chunked\r\n\r\n4\r\n" + request + "\r\n0\r\n\r\n"},
        {"chunk size after a first chunk", head + "Transfer-Encoding: chunked\r\n\r\n8\r\n" + request.left(8) + "\r\n-3\r\n"},
        {"no Host",
         "POST /ipp/print/w288h432-normal HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: "
             + QByteArray::number(request.size()) + "\r\n\r\n" + request},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, since the server closes the one it answered with 400.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.server.port());
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write(c.bytes);
        QByteArray data;
        // Waits for the close instead of a complete reply, because the close is itself part of
        // what is expected.
        waitUntil([&] {
            data += socket.readAll();
            return socket.state() != QAbstractSocket::ConnectedState;
        });
        // Collects bytes that arrived together with the close, after the last read in the loop.
        data += socket.readAll();
        EXPECT_TRUE(data.startsWith("HTTP/1.1 400 ")) << data.toStdString();
        EXPECT_TRUE(data.contains("Connection: close")) << data.toStdString();
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
        EXPECT_TRUE(waitUntil([] { return IppRequestHandler::inFlight() == 0; }));
    }
}

// A Get-Printer-Attributes request followed by `count` tiny attributes (one-letter name, no value).
QByteArray attributeFlood(qint32 requestId, int count)
{
    QByteArray body = getPrinterAttributesRequest(1, 1, requestId);
    body.chop(1); // the end-of-attributes tag
    // One tag byte, a two-byte name length of 1, the letter, and a two-byte value length of 0. The
    // size is passed because the literal contains zero bytes, where a plain char pointer would
    // end. The literal is split before "a" because that letter is a hexadecimal digit and would be
    // drawn into the escape.
    const QByteArray one("\x44\x00\x01" "a" "\x00\x00", 6);
    // The cast comes before the multiplication so that it is done in qsizetype and not in int.
    // Five million attributes of 6 bytes make 30,000,000 bytes, reserved in one go.
    body.reserve(body.size() + qsizetype(count) * one.size() + 1);
    for (int i = 0; i < count; ++i)
        body += one;
    // Puts back the end-of-attributes tag that was chopped above, so the message is well formed
    // and its size is the one thing to object to.
    return body + '\x03';
}

TEST_F(IppHttpTest, AttributeFloodsAreRefusedAsTheyArrive)
{
    // Five million attributes (30 MB), announced or chunked: answered "request too large" with
    // the request's id once the attributes pass their cap, long before the body has been sent;
    // then the connection closes.
    const QByteArray flood = attributeFlood(31, 5'000'000);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "announced");
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.server.port());
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        socket.write("POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                     + (chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                                : "Content-Length: " + QByteArray::number(flood.size()) + "\r\n")
                     + "\r\n");
        // Small beside the 30 MB flood, so that sent can stop close to the moment of refusal.
        constexpr qsizetype piece = 256 * 1024;
        qsizetype sent = 0;
        QByteArray data;
        waitUntil(
            [&] {
                // Fewer than two pieces may be waiting, which ties sent to the pace at which the
                // server reads; the state check stops writing once the server has closed.
                if (sent < flood.size() && socket.bytesToWrite() < 2 * piece
                    && socket.state() == QAbstractSocket::ConnectedState) {
                    const QByteArray part = flood.mid(sent, piece);
                    // A full piece goes out as a chunk of size 40000 in hexadecimal. The closing
                    // zero-size chunk is never written, since the refusal is expected long before
                    // the end.
                    socket.write(chunked ? QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n" : part);
                    sent += part.size();
                }
                data += socket.readAll();
                const qsizetype end = data.indexOf("\r\n\r\n");
                return (end >= 0 && data.size() > end + 4 + 8) || socket.state() != QAbstractSocket::ConnectedState;
            },
            std::chrono::seconds(20));
        data += socket.readAll();
        ASSERT_TRUE(data.startsWith("HTTP/1.1 200")) << data.left(200).toStdString();
        const IppMessage m = IppCodec::decode(data.mid(data.indexOf("\r\n\r\n") + 4));
        EXPECT_EQ(m.operationOrStatus, IppStatus::requestEntityTooLarge);
        EXPECT_EQ(m.requestId, 31);
        // Half of the flood is 15 MB; the margin allows for bytes held in buffers on both sides.
        EXPECT_LT(sent, flood.size() / 2);
        EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_TRUE(waitUntil([] { return IppRequestHandler::inFlight() == 0; }));
    }

    // What a real client sends, many times over, is served.
    IppMessage large = IppCodec::decode(getPrinterAttributesRequest(1, 1, 32));
    QList<IppValue> names;
    for (int i = 0; i < 2000; ++i)
        names << QStringLiteral("printer-name");
    // Replaces the values of requested-attributes, the last attribute of the helper's request. The
    // message keeps three attributes, one with 2000 values, and the repeated name must not be an
    // error.
    large.groups[0].attributes.last().values = names;
    const RawReply served = post(server.server.port(), "/ipp/print/w288h432-normal", IppCodec::encode(large));
    ASSERT_EQ(served.httpStatus, 200);
    const IppMessage reply = IppCodec::decode(served.body);
    EXPECT_EQ(reply.operationOrStatus, IppStatus::ok);
    EXPECT_EQ(reply.requestId, 32);
}

} // namespace

// A connection from `from` (an address of 127.0.0.0/8) to the test server.
std::unique_ptr<QTcpSocket> connectFrom(const char *from, quint16 port)
{
    // Binding before connecting sets the source address, and uploads are held to one place per
    // client address. Two sockets given the same address therefore act as one client. The socket
    // is returned while still connecting, so the caller must wait for it before relying on the
    // connection.
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(QString::fromLatin1(from)));
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

// Encoded in memory, so these tests do not depend on the files in docs.
QByteArray smallJpeg()
{
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The document comes last in the encoded message, so bytes appended to the result simply lengthen
// the document; the deadline test uses this.
QByteArray printJobBody(qint32 requestId)
{
    return IppCodec::encode(RequestBuilder(IppOp::printJob, requestId)
                                .op("document-format", IppTag::mimeMediaType, QStringLiteral("image/jpeg"))
                                .data(smallJpeg())
                                .message());
}

TEST_F(IppHttpTest, TrickledUploadsHoldOnePlaceOfTheirClientAndAreCutOff)
{
    // A station whose bodies must keep up with 1000 bytes a second after a 1 s grace.
    http::HttpLimits limits;
    // One byte every 300 ms is about 3 bytes a second, far below the rate of 1000, so each
    // trickled upload lives little longer than its grace.
    limits.bodyGrace = std::chrono::milliseconds(1000);
    limits.minBodyRate = 1000;
    server.server.setLimits(limits);

    // Three Print-Jobs from one client that announce a large body and trickle it.
    const QByteArray head = "POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                            "Content-Length: 100000\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    // One buffer per socket, filled by the timer and by the final read, so an answer that arrives
    // early is kept.
    std::vector<QByteArray> answers(3);
    for (int i = 0; i < 3; ++i) {
        slow.push_back(connectFrom("127.0.0.5", server.server.port()));
        ASSERT_TRUE(slow.back()->waitForConnected(2000));
        // Completes the 8-byte IPP header with ids 40, 41 and 42, so each upload has started its
        // body but is nowhere near the announced 100000 bytes. The length 7 is given because the
        // literal contains zero bytes.
        slow.back()->write(head + QByteArray("\x01\x01\x00\x02\x00\x00\x00", 7) + char(40 + i));
    }
    // One body at a time from that client: the others wait their turn without being read.
    ASSERT_TRUE(waitUntil([] { return IppRequestHandler::inFlight() == 1; }));
    // Fires only while events are processed, which the waits below and those inside post() do. The
    // uploads thus keep trickling while the other requests are served.
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        for (size_t i = 0; i < slow.size(); ++i) {
            answers[i] += slow[i]->readAll();
            if (slow[i]->state() == QAbstractSocket::ConnectedState)
                slow[i]->write("\x01");
        }
    });
    trickle.start(300);

    // Everyone else is served meanwhile, status requests and print jobs alike.
    for (int i = 0; i < 10; ++i) {
        const RawReply status = post(server.server.port(), "/ipp/print/w288h432-normal", getPrinterAttributesRequest(1, 1, 5));
        ASSERT_EQ(status.httpStatus, 200);
        EXPECT_EQ(IppCodec::decode(status.body).operationOrStatus, IppStatus::ok);
    }
    const RawReply printed = post(server.server.port(), "/ipp/print/w288h432-normal", printJobBody(9));
    ASSERT_EQ(printed.httpStatus, 200);
    EXPECT_EQ(IppCodec::decode(printed.body).operationOrStatus, IppStatus::ok);
    // At most 1, not exactly 1: the slow upload may have been cut off by now and the next one not
    // yet begun.
    EXPECT_LE(IppRequestHandler::inFlight(), 1);

    // Each upload in turn is cut off once its grace and the little it sent are used up; the
    // next of that client then gets the place with an allowance of its own.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The uploads are read one after the other, each with a grace of its own, so the three
            // need at least about 3 seconds; the 60 second limit leaves room for a slow machine.
            return std::all_of(slow.begin(), slow.end(),
                               [](const auto &s) { return s->state() == QAbstractSocket::UnconnectedState; });
        },
        std::chrono::seconds(60)));
    for (size_t i = 0; i < slow.size(); ++i) {
        // Picks up what came in after the timer's last read of this socket.
        answers[i] += slow[i]->readAll();
        EXPECT_TRUE(answers[i].startsWith("HTTP/1.1 408")) << i << ": " << answers[i].left(60).toStdString();
    }
    EXPECT_TRUE(waitUntil([] { return IppRequestHandler::inFlight() == 0; }));
    const IppMessage served = IppCodec::decode(
        post(server.server.port(), "/ipp/print/w288h432-normal", getPrinterAttributesRequest(1, 1, 6)).body);
    EXPECT_EQ(served.operationOrStatus, IppStatus::ok);

    // A body that keeps up (about 2000 bytes a second, for twice the grace) is not cut off.
    QTcpSocket steady;
    steady.connectToHost(QHostAddress::LocalHost, server.server.port());
    ASSERT_TRUE(steady.waitForConnected(2000));
    // 30 bytes every 15 ms is 2000 a second, so the 4000 extra bytes take about 2 seconds, twice
    // the grace of 1 second and above the required rate.
    const QByteArray body = getPrinterAttributesRequest(1, 1, 7) + QByteArray(4000, 'd');
    steady.write("POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    qsizetype sent = 0;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        // Near the end mid() returns just what is left, so sent may pass the size while the bytes
        // written match the announced length exactly.
        steady.write(body.mid(sent, 30));
        sent += 30;
        if (sent >= body.size())
            pace.stop();
    });
    pace.start(15);
    QByteArray answer;
    ASSERT_TRUE(waitUntil(
        [&] {
            answer += steady.readAll();
            return answer.contains("\r\n\r\n") || steady.state() != QAbstractSocket::ConnectedState;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(100).toStdString();
}
TEST_F(IppHttpTest, APrintJobIsAskedForItsDocumentOnceItsClientsPlaceIsFree)
{
    // libcups sends the head with the attributes, then waits up to a second for "100 Continue"
    // before it sends the document. The first upload of a client is asked for it at once; a
    // second one of the same client waits its turn uninvited and is asked once the first is
    // answered.
    const QByteArray document = smallJpeg();
    const quint16 port = server.server.port();
    // The announced length covers attributes and document, but only the attributes are sent with
    // the head. The server therefore knows that more is to come and has to ask for it.
    auto head = [&](qint32 requestId) {
        const QByteArray attributes = IppCodec::encode(
            RequestBuilder(IppOp::printJob, requestId)
                .op("document-format", IppTag::mimeMediaType, QStringLiteral("image/jpeg"))
                .message());
        return "POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
               "Content-Length: " + QByteArray::number(attributes.size() + document.size())
               + "\r\nExpect: 100-continue\r\n\r\n" + attributes;
    };
    // Keeps what its socket has received so far. has() reads before it searches and never drops
    // anything, so a text split over two reads is still found, and the count at the end sees the
    // whole exchange.
    struct Upload {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray received;
        bool has(const QByteArray &text)
        {
            received += socket->readAll();
            return received.contains(text);
        }
    };
    // Both use the same source address, which makes them compete for one place.
    Upload first{connectFrom("127.0.0.9", port), {}};
    Upload second{connectFrom("127.0.0.9", port), {}};
    ASSERT_TRUE(first.socket->waitForConnected(2000));
    ASSERT_TRUE(second.socket->waitForConnected(2000));

    first.socket->write(head(41));
    // The second head is written only after the first is invited; sent together, either of them
    // could have taken the place.
    ASSERT_TRUE(waitUntil([&] { return first.has("HTTP/1.1 100 Continue\r\n\r\n"); }));
    second.socket->write(head(42));
    // Still 1 with two uploads open: the waiting one is not counted until its turn comes.
    ASSERT_TRUE(waitUntil([] { return IppRequestHandler::inFlight() == 1; }));
    // Still uninvited a while later (a slower machine only makes the look earlier).
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(second.has("100 Continue"));

    first.socket->write(document);
    ASSERT_TRUE(waitUntil([&] { return first.has("HTTP/1.1 200"); }));
    // The second invitation must come without further bytes from that client, set off by the first
    // upload being answered.
    ASSERT_TRUE(waitUntil([&] { return second.has("HTTP/1.1 100 Continue\r\n\r\n"); }));
    second.socket->write(document);
    ASSERT_TRUE(waitUntil([&] { return second.has("HTTP/1.1 200"); }));
    for (Upload *upload : {&first, &second}) {
        ASSERT_TRUE(waitUntil([&] {
            upload->received += upload->socket->readAll();
            // The interim "100 Continue" ends in a blank line of its own, so the last blank line,
            // not the first, is the one before the IPP message.
            const qsizetype end = upload->received.lastIndexOf("\r\n\r\n");
            return end >= 0 && upload->received.size() > end + 8;
        }));
        const QByteArray body = upload->received.mid(upload->received.lastIndexOf("\r\n\r\n") + 4);
        EXPECT_EQ(IppCodec::decode(body).operationOrStatus, IppStatus::ok);
        // The invitation must not be repeated when the document arrives.
        EXPECT_EQ(upload->received.count("100 Continue"), 1);
    }
}

TEST_F(IppHttpTest, AWholeBodyHasADeadlineHoweverSteadilyItComes)
{
    // The rate rule is met many times over (about 2000 bytes a second against 100), but the
    // whole body must be in within 2.5 s of the first read.
    http::HttpLimits limits;
    // With a rate of 100, bytes arriving at 2000 a second stay well inside the rate rule, which
    // leaves the 2.5 second deadline as the limit that ends the upload.
    limits.bodyGrace = std::chrono::milliseconds(1000);
    limits.minBodyRate = 100;
    limits.bodyDeadline = std::chrono::milliseconds(2500);
    server.server.setLimits(limits);
    // More than 20000 bytes at 40 per 20 ms need over 10 seconds, and by the deadline only about
    // 5000 are sent, so the upload cannot finish in time even on a fast machine.
    const QByteArray body = printJobBody(12) + QByteArray(20000, 'd');
    auto socket = connectFrom("127.0.0.7", server.server.port());
    ASSERT_TRUE(socket->waitForConnected(2000));
    socket->write("POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    qsizetype sent = 0;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        // The timer is not stopped when the server hangs up, so each tick checks that the
        // connection still stands before writing.
        if (socket->state() == QAbstractSocket::ConnectedState && sent < body.size()) {
            socket->write(body.mid(sent, 40));
            sent += 40;
        }
    });
    pace.start(20);
    QByteArray answer;
    ASSERT_TRUE(waitUntil(
        [&] {
            answer += socket->readAll();
            return socket->state() == QAbstractSocket::UnconnectedState;
        },
        std::chrono::seconds(30)));
    answer += socket->readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 408")) << answer.left(60).toStdString();
    // Shows that the upload was cut off midway and had not simply run to its end.
    EXPECT_LT(sent, body.size());
    EXPECT_TRUE(waitUntil([] { return IppRequestHandler::inFlight() == 0; }));
}

