// Jobs, emulated printers, the operations and the request handling, without HTTP.

#include "ipp/gzip_inflate.h"
#include "ipp/ipp_body_buffer.h"
#include "ipp/ipp_codec.h"
#include "ipp/ipp_operations.h"
#include "ipp/ipp_printer.h"
#include "ipp/ipp_printer_registry.h"
#include "ipp/ipp_request_handler.h"
#include "ipp_test_support.h"
#include "platform/log.h"
#include "platform/log_detail.h"
#include "urf_fixtures.h"

#include <QBuffer>
#include <QImage>
#include <QThread>
#include <qcoro/qcorotimer.h>
#include "test_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <vector>

using namespace halvex;
using namespace halvex::test;

namespace {

// By default the printer starts at the moment the job is made, so the times counted from its start
// are about zero.
IppJob makeJob(int id = 1, QDateTime printerStart = QDateTime::currentDateTime())
{
    // The optional values are left out so that the tests see the defaults, such as "Untitled" and
    // "unknown".
    return IppJob(id, QStringLiteral("ipp://h.local:80/ipp/print/4x6-normal"), QByteArray("doc"), std::nullopt,
                  std::nullopt, std::nullopt, QStringLiteral("image/jpeg"), 1, std::move(printerStart));
}

// A small picture in the image reader's format.
QByteArray pictureBytes(const char *format)
{
    // RGB32 has no alpha channel, so the same picture can be written as JPEG, PNG and BMP.
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(qRgb(200, 120, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Qt's own writer makes a real file, which the tests need wherever the bytes decide, not the
    // name of the format.
    image.save(&buffer, format);
    return bytes;
}

// The first bytes of a HEIC photo as phones write it: its "ftyp" box naming the HEIF brands,
// then the start of a "meta" box. No decoder of the station reads it.
QByteArray heicBytes()
{
    // The box length 0x18 is 24: four bytes of length, "ftyp", the main brand "heic", four bytes
    // of version, and the brands "mif1" and "heic".
    QByteArray bytes = QByteArray::fromHex("00000018") + "ftypheic" + QByteArray::fromHex("00000000") + "mif1heic";
    bytes += QByteArray::fromHex("00000022") + "meta" + QByteArray(600, '\x11');
    return bytes;
}

IppPrinter photoPrinter()
{
    // A 4x6 inch medium in hundredths of a millimetre: 101.6 by 152.4 mm.
    return IppPrinter(QStringLiteral("Studio – 4x6 Normal"), QStringLiteral("ipp://h.local:80/ipp/print/4x6-normal"),
                      10160, 15240, QStringLiteral("na_index-4x6_4x6in"));
}

// ---- gzip documents ----------------------------------------------------------------------

// The one inflater of the operations (a URF page's first bytes) and of the job intake.
TEST(GzipInflate, InflatesMembersAndRefusesDamageAndExcess)
{
    auto gzip = [](const QByteArray &plain) { return test::gzipBytes(plain); };
    const QByteArray a(5000, 'a');
    const QByteArray b = "second member";
    // The second argument caps the inflated size; 1 << 20 is 1 MiB, far above these 5000 bytes.
    EXPECT_EQ(inflateGzip(gzip(a), 1 << 20), a);
    // Members that follow each other are one gzip stream whose content is theirs joined, so
    // stopping after the first would lose data.
    EXPECT_EQ(inflateGzip(gzip(a) + gzip(b), 1 << 20), a + b);
    EXPECT_EQ(inflateGzip(gzip(a) + QByteArray(8, '\0'), 1 << 20), a);  // zero padding after the last member
    EXPECT_EQ(inflateGzip(gzip(QByteArray()), 10), QByteArray());
    EXPECT_EQ(inflateGzip(gzip(a), 5000), a);  // exactly at the cap

    const QByteArray zeros(3 << 20, '\0');
    // Three MiB of zeros compress to a small fraction of that, so the cap has to be applied to
    // what comes out, not to what goes in.
    EXPECT_THROW((void)inflateGzip(gzip(zeros), 1 << 20), GzipError);
    EXPECT_THROW((void)inflateGzip(gzip(a).left(20), 1 << 20), GzipError);  // truncated
    QByteArray damaged = gzip(a);
    // A plain gzip header is 10 bytes long, so byte 12 lies in the compressed data behind it. The
    // mark at the front stays intact.
    damaged[12] = char(damaged[12] ^ 0x5A);
    EXPECT_THROW((void)inflateGzip(damaged, 1 << 20), GzipError);
    EXPECT_THROW((void)inflateGzipPrefix(damaged, 100), GzipError);
    // The two bytes of the mark alone: enough to look gzipped, not enough for a header.
    EXPECT_THROW((void)inflateGzip(QByteArray("\x1f\x8b"), 1 << 20), GzipError);
    EXPECT_TRUE(looksGzipped(gzip(a)));
    // The mark has two bytes, so a single one must give false without reading further.
    EXPECT_FALSE(looksGzipped(QByteArray("\x1f")));

    // The first bytes only; a stream cut short gives what it holds.
    EXPECT_EQ(inflateGzipPrefix(gzip(a + b), 10), a.left(10));
    // A limit above the content's size gives all of the content and no padding.
    EXPECT_EQ(inflateGzipPrefix(gzip(b), 100), b);
    // The stream is cut after 200 bytes, which inflateGzip would refuse. The prefix reader accepts
    // the cut as long as the data up to it is sound; the damaged stream above makes it throw.
    EXPECT_EQ(inflateGzipPrefix(gzip(zeros).left(200), 100), QByteArray(100, '\0'));

    // The output grows with the data: a generous cap reserves nothing up front, and a large
    // document holds no spare room while it waits to be written.
    EXPECT_LT(inflateGzip(gzip("tiny"), 128LL << 20).capacity(), 1024);
    QByteArray noise(3 << 20, Qt::Uninitialized);
    // A fixed pattern that changes from byte to byte, so a chunk lost or put in the wrong place
    // while the output grows shows in the comparison.
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    const QByteArray inflated = inflateGzip(gzip(noise), 128LL << 20);
    EXPECT_EQ(inflated, noise);
    // Growing in steps leaves spare room, which has to be given back before the result is
    // returned.
    EXPECT_EQ(inflated.capacity(), inflated.size());
}

// ---- jobs ------------------------------------------------------------------------------

TEST(IppJob, NewJobAttributes)
{
    const IppJob job = makeJob(7);
    EXPECT_EQ(job.state(), IppJobState::pending);
    // The job's URI is its printer's URI followed by the id.
    EXPECT_EQ(job.uri(), QStringLiteral("ipp://h.local:80/ipp/print/4x6-normal/7"));
    const auto all = job.attributes({QStringLiteral("all")});
    // Compared as a list, so this also fixes the table order that every selection of job
    // attributes follows.
    EXPECT_EQ(attributeNames(all),
              (QStringList{"job-id", "job-uri", "job-state", "job-printer-uri", "job-printer-up-time", "job-name",
                           "job-originating-user-name", "job-state-reasons", "time-at-creation",
                           "date-time-at-creation", "attributes-charset", "attributes-natural-language",
                           "time-at-processing", "date-time-at-processing", "time-at-completed",
                           "date-time-at-completed"}));
    // Finds an attribute by the position of its name. The name must be present, as a miss would
    // give the index -1.
    auto value = [&](const char *name) { return all[attributeNames(all).indexOf(QLatin1String(name))]; };
    EXPECT_EQ(value("job-printer-uri").values[0], IppValue(QStringLiteral("ipp://h.local:80/ipp/print/4x6-normal")));
    EXPECT_EQ(value("job-name").values[0], IppValue(QStringLiteral("Untitled")));
    EXPECT_EQ(value("job-originating-user-name").values[0], IppValue(QStringLiteral("unknown")));
    // Times that have not come yet are listed with the no-value tag instead of being left out, so
    // a client that asks for them gets an answer.
    for (const char *name : {"time-at-processing", "date-time-at-processing", "time-at-completed", "date-time-at-completed"})
        EXPECT_EQ(value(name).tag, IppTag::noValue) << name;

    // Asked-for names come in table order, each once; unknown names give nothing here.
    EXPECT_EQ(attributeNames(job.attributes({"job-state", "job-id", "job-state", "bogus"})),
              (QStringList{"job-id", "job-state"}));
    // Asking for such a time by name gives it too, although it has no value yet.
    EXPECT_EQ(attributeNames(job.attributes({"date-time-at-processing"})), QStringList{"date-time-at-processing"});
}

TEST(IppJob, TimesCountFromThePrinterStart)
{
    // 90.9 seconds ago: the times are cut to whole seconds, not rounded, which gives 90 and not
    // 91. The 100 ms up to the next second are the time the test has to get its answer.
    const IppJob job = makeJob(1, QDateTime::currentDateTime().addMSecs(-90900));
    const auto attrs = job.attributes({"time-at-creation", "job-printer-up-time"});
    EXPECT_EQ(attrs[0].values[0], IppValue(qint32(90)));
    EXPECT_EQ(attrs[1].values[0], IppValue(qint32(90)));
}

TEST(IppJob, StateChangesAndTheDocument)
{
    IppJob aborted = makeJob();
    // Aborting comes after processing here, so the processing time must stay while the completion
    // time stays without a value.
    aborted.markProcessing();
    aborted.abort();
    EXPECT_EQ(aborted.state(), IppJobState::aborted);
    EXPECT_FALSE(aborted.completedAt());
    // An aborted job gives up its document, so the memory does not stay in use as long as the job
    // is listed.
    EXPECT_TRUE(aborted.documentData().isEmpty());
    EXPECT_EQ(aborted.attributes({"time-at-completed"})[0].tag, IppTag::noValue);
    EXPECT_EQ(aborted.attributes({"time-at-processing"})[0].tag, IppTag::integer);

    IppJob completed = makeJob();
    // Completed straight from pending: the step through processing is not required.
    completed.markCompleted();
    EXPECT_EQ(completed.state(), IppJobState::completed);
    EXPECT_TRUE(completed.completedAt());
    EXPECT_TRUE(completed.documentData().isEmpty());
    const auto times = completed.attributes({"time-at-completed", "date-time-at-completed"});
    EXPECT_EQ(times[0].tag, IppTag::integer);
    EXPECT_EQ(times[1].tag, IppTag::dateTime);

    IppJob canceled = makeJob();
    canceled.cancel();
    EXPECT_EQ(canceled.state(), IppJobState::canceled);
    // Unlike abort and completion, a cancel leaves the document in place.
    EXPECT_EQ(canceled.documentData(), QByteArray("doc"));
}

// ---- printers --------------------------------------------------------------------------

TEST(IppPrinter, AttributeSelection)
{
    const IppPrinter printer = photoPrinter();
    // "all" already includes "printer-name", and naming it again does not add a second one.
    EXPECT_EQ(printer.attributes({"all", "printer-name"}).size(), 41);
    EXPECT_EQ(printer.attributes({"printer-name", "printer-name"}).size(), 1);
    // This is the name of a group of attributes, not of one, and it is not expanded: it selects
    // nothing.
    EXPECT_TRUE(printer.attributes({"printer-description"}).isEmpty());
    // The answer follows the printer's table, not the order of the request.
    EXPECT_EQ(attributeNames(printer.attributes({"media-ready", "printer-name"})),
              (QStringList{"printer-name", "media-ready"}));
    const auto all = printer.attributes({"all"});
    EXPECT_EQ(all.first().name, QStringLiteral("printer-uri-supported"));
    EXPECT_EQ(all.last().name, QStringLiteral("printer-resolution-supported"));
    // Every attribute encodes.
    IppMessage reply;
    reply.groups.append(IppAttributeGroup{IppGroupTag::printer, all});
    // The encoder has to write each value by its tag, so a value whose type does not suit its tag
    // would show up here.
    EXPECT_NO_THROW(IppCodec::encode(reply));
}

TEST(IppPrinter, OneMediumOrTheDefaultFive)
{
    const IppPrinter printer = photoPrinter();
    const auto media = printer.attributes({"media-default", "media-supported", "media-ready", "media-col-default"});
    // The first three attributes are the default, supported and ready media. For a printer with
    // one medium they all hold just that one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(media[i].values, QList<IppValue>{QStringLiteral("na_index-4x6_4x6in")}) << i;
    const auto &col = std::get<IppCollection>(media[3].values[0]).members;
    EXPECT_EQ(attributeNames(QList<IppAttribute>(col.begin(), col.end())),
              (QStringList{"media-size", "media-size-name", "media-top-margin", "media-bottom-margin",
                           "media-left-margin", "media-right-margin", "media-type"}));
    // The size is a collection within the collection: first the width, then the height, in
    // hundredths of a millimetre.
    const auto &size = std::get<IppCollection>(col[0].values[0]).members;
    EXPECT_EQ(size[0].values[0], IppValue(qint32(10160)));
    EXPECT_EQ(size[1].values[0], IppValue(qint32(15240)));
    // A top margin of 0 makes the default medium borderless.
    EXPECT_EQ(col[2].values[0], IppValue(qint32(0)));
    EXPECT_EQ(col[6].values[0], IppValue(QStringLiteral("photographic")));

    // The database holds the medium borderless and with the smallest margin, so that a
    // driverless client has a size of the name its default takes.
    const auto database = printer.attributes({"media-col-database"})[0].values;
    ASSERT_EQ(database.size(), 2);
    // The first database entry is the default itself, member for member.
    EXPECT_EQ(std::get<IppCollection>(database[0]).members, col);
    const auto &bordered = std::get<IppCollection>(database[1]).members;
    EXPECT_EQ(bordered[0], col[0]);
    EXPECT_EQ(bordered[1], col[1]);
    // Members 2 to 5 are the four margins. They are 1, a hundredth of a millimetre, while size and
    // name equal those of the borderless entry.
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(bordered[i].values[0], IppValue(qint32(1))) << bordered[i].name.toStdString();

    // Built without a medium of its own, so the printer falls back to the default list.
    const IppPrinter plain(QStringLiteral("P"), QStringLiteral("ipp://h.local:80/ipp/print/x"));
    const auto defaults = plain.attributes({"media-supported", "media-col-database", "media-col-default"});
    EXPECT_EQ(defaults[0].values,
              (QList<IppValue>{QStringLiteral("na_index-4x6_4x6in"), QStringLiteral("na_5x7_5x7in"),
                               QStringLiteral("custom_6x8in_6x8in"), QStringLiteral("custom_2x6in_2x6in"),
                               QStringLiteral("custom_2x8in_2x8in")}));
    // In table order: media-col-default before media-col-database.
    EXPECT_EQ(defaults[2].values.size(), 10);
    EXPECT_EQ(defaults[1].values.size(), 1);
    // Member 1 is the name of the size; the default is the first of the five media.
    EXPECT_EQ(std::get<IppCollection>(defaults[1].values[0]).members[1].values[0],
              IppValue(QStringLiteral("na_index-4x6_4x6in")));
}

TEST(IppPrinter, JobsAndTheirCount)
{
    log::ScopedLogCapture capture;
    IppPrinter printer = photoPrinter();
    // An empty request is enough for a job: ids begin at 1, there is one copy, and name and user
    // get their defaults.
    auto first = printer.createJob(QByteArray("x"), IppMessage{});
    EXPECT_EQ(first->id(), 1);
    EXPECT_EQ(first->copies(), 1);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppPrinter] Job #1 created: untitled from unknown")));
    // A name may come with its language; the job keeps only the text.
    auto second = printer.createJob(QByteArray(), RequestBuilder(IppOp::createJob)
                                                      .op("job-name", IppTag::nameWithLanguage,
                                                          IppLangString{QStringLiteral("en"), QStringLiteral("Named")})
                                                      .job("copies", IppTag::integer, qint32(3)));
    EXPECT_EQ(second->jobName(), QStringLiteral("Named"));
    EXPECT_EQ(second->copies(), 3);
    auto third = printer.createJob(QByteArray("x"), IppMessage{});
    first->markProcessing();
    third->markCompleted();
    // One job is processing and one pending, and the completed one no longer counts: two.
    EXPECT_EQ(printer.attributes({"queued-job-count"})[0].values[0], IppValue(qint32(2)));
    EXPECT_EQ(printer.attributes({"printer-up-time"})[0].values[0], IppValue(qint32(0)));
    EXPECT_EQ(printer.getJob(2), second);
    // An id that was not given out yields null, which callers have to expect.
    EXPECT_EQ(printer.getJob(4), nullptr);

    // A wrongly typed value makes no job and uses no id.
    EXPECT_THROW(printer.createJob({}, RequestBuilder(IppOp::createJob).job("copies", IppTag::keyword,
                                                                            QStringLiteral("two"))),
                 IppRequestError);
    // The right type is not enough: 1000 copies lie outside the accepted range and are refused
    // like a wrong type.
    EXPECT_THROW(printer.createJob({}, RequestBuilder(IppOp::createJob).job("copies", IppTag::integer, qint32(1000))),
                 IppRequestError);
    EXPECT_EQ(printer.createJob({}, IppMessage{})->id(), 4);
}

TEST(IppPrinter, FinishedJobsArePrunedBeyondAHundred)
{
    IppPrinter printer = photoPrinter();
    for (int i = 0; i < 100; ++i)
        printer.createJob(QByteArray("x"), IppMessage{})->markCompleted();
    // The job after the hundred finished ones triggers the pruning. The oldest finished job,
    // number 1, goes, and 99 finished jobs and this pending one remain.
    printer.createJob(QByteArray("x"), IppMessage{});
    EXPECT_EQ(printer.jobs().size(), 100);
    EXPECT_EQ(printer.getJob(1), nullptr);
    EXPECT_NE(printer.getJob(2), nullptr);

    // Processing jobs are never pruned, even beyond a hundred.
    IppPrinter busy = photoPrinter();
    for (int i = 0; i < 105; ++i)
        busy.createJob(QByteArray("x"), IppMessage{})->markProcessing();
    EXPECT_EQ(busy.jobs().size(), 105);
}

TEST(IppPrinter, JobsThatNeverGetTheirDocumentDoNotPileUp)
{
    log::ScopedLogCapture capture;
    IppPrinter printer = photoPrinter();
    QDateTime now = QDateTime::currentDateTime();
    // The lambda refers to the local variable, so setting `now` forward moves the printer's clock
    // without any waiting.
    printer.setClock([&] { return now; });

    // One client's Create-Job survives a burst of others' and still takes its document.
    const IppJobPtr mine = printer.createJob(QByteArray(), IppMessage{});
    // Far more than the number of finished jobs a printer keeps. Waiting jobs must not push each
    // other out the way finished ones do.
    for (int i = 0; i < 250; ++i)
        printer.createJob(QByteArray(), IppMessage{});
    EXPECT_EQ(printer.getJob(mine->id()), mine);
    EXPECT_EQ(mine->state(), IppJobState::pending);
    const IppMessage sent = IppOperations::sendDocument(
        printer, RequestBuilder(IppOp::sendDocument).op("job-id", IppTag::integer, qint32(mine->id())).data("x"),
        [](const IppJobPtr &) {});
    EXPECT_EQ(sent.operationOrStatus, IppStatus::ok);

    // A job still waiting after a few minutes is aborted, then pruned like any finished job.
    now = now.addSecs(std::chrono::duration_cast<std::chrono::seconds>(IppPrinter::kPendingJobLifetime).count() + 1);
    // Creating a job is what makes the printer look for waiting ones that have run out of time.
    // The first job has its document and is processing, so this does not touch it, while the 250
    // after it are aborted.
    printer.createJob(QByteArray(), IppMessage{});
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppPrinter] Job #2 got no document within 5 minutes, aborting it")));
    EXPECT_EQ(printer.getJob(2), nullptr);
    // Of the aborted jobs the oldest go first, job 2 among them, until the list is down to its
    // limit. The processing job and the new pending one are part of that number.
    EXPECT_EQ(printer.jobs().size(), IppPrinter::kMaxKeptJobs);
    EXPECT_EQ(printer.jobs().last()->state(), IppJobState::pending);

    // Within that time only the count guard, far above any client's burst, ends waiting jobs.
    IppPrinter flooded = photoPrinter();
    // One job more than may wait at once ends the oldest waiting one, number 1, and leaves number
    // 2 alone.
    for (int i = 0; i < IppPrinter::kMaxPendingJobs + 1; ++i)
        flooded.createJob(QByteArray(), IppMessage{});
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppPrinter] Job #1 still awaits its document")));
    EXPECT_EQ(flooded.getJob(2)->state(), IppJobState::pending);
}

TEST(IppPrinter, MediaKeywords)
{
    // Sizes in millimetres with the media name expected for them.
    struct Case {
        double w, h;
        const char *keyword;
    };
    // Known inch sizes are found in either orientation, so 152.4 x 101.6 is 4x6 too. Anything else
    // gets a custom name in whole millimetres with width and height in the order given. The match
    // is narrow: 101.5 x 152.5 is no 4x6, and its halves round up to 102 x 153.
    const Case cases[] = {
        {101.6, 152.4, "na_index-4x6_4x6in"}, {152.4, 101.6, "na_index-4x6_4x6in"},
        {127, 177.8, "na_5x7_5x7in"},         {152.4, 203.2, "custom_6x8in_6x8in"},
        {50.8, 152.4, "custom_2x6in_2x6in"},  {50.8, 203.2, "custom_2x8in_2x8in"},
        {88.9, 127, "na_3.5x5_3.5x5in"},      {100, 150, "custom_100x150mm_100x150mm"},
        {297, 210, "custom_297x210mm_297x210mm"}, {210, 297, "custom_210x297mm_210x297mm"},
        {101.5, 152.5, "custom_102x153mm_102x153mm"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IppPrinter::mediaKeywordFromSize(PrintSize{QStringLiteral("s"), QStringLiteral("s"), c.w, c.h}),
                  QLatin1String(c.keyword))
            << c.w << "x" << c.h;
}

// ---- operations ------------------------------------------------------------------------

int status(const IppMessage &reply) { return reply.operationOrStatus; }

IppMessage run(IppPrinter &printer, const IppMessage &request, const IppOperations::JobReady &jobReady = {})
{
    // Picks the handler by the operation code of the request, so the tests take the way from code
    // to handler as well. Without a jobReady nobody receives the jobs.
    return IppOperations::run(IppOperations::handlerFor(request.operationOrStatus), printer, request, jobReady);
}

// Null when the reply has no such group, which several tests check for.
const IppAttributeGroup *group(const IppMessage &m, quint8 tag) { return m.group(tag); }

QList<int> jobIds(const IppMessage &reply)
{
    QList<int> ids;
    // Takes the ids in the order of the job groups, so that a comparison with a list checks the
    // sorting of the reply.
    for (const auto &g : reply.groups)
        if (g.tag == IppGroupTag::job)
            if (const auto *a = findAttribute(g, QStringLiteral("job-id")))
                ids << std::get<qint32>(a->values[0]);
    return ids;
}

TEST(IppOperations, ReplyShape)
{
    IppPrinter printer = photoPrinter();
    // Validate-Job adds nothing of its own to a good reply, so what remains is the part common to
    // all these replies.
    const IppMessage reply = run(printer, RequestBuilder(IppOp::validateJob, 42));
    EXPECT_EQ(reply.versionMajor, 1);
    EXPECT_EQ(reply.versionMinor, 1);
    // The client matches replies to requests by this id, so it has to come back unchanged.
    EXPECT_EQ(reply.requestId, 42);
    ASSERT_EQ(reply.groups.size(), 1);
    const auto &op = reply.groups[0].attributes;
    EXPECT_EQ(attributeNames(op), (QStringList{"attributes-charset", "attributes-natural-language", "status-message"}));
    EXPECT_EQ(op[2].tag, IppTag::textWithLanguage);
    EXPECT_EQ(op[2].values[0], IppValue(IppLangString{QStringLiteral("en-us"), QStringLiteral("successful-ok")}));
}

TEST(IppOperations, PrintJob)
{
    log::ScopedLogCapture capture;
    IppPrinter printer = photoPrinter();
    QList<IppJobPtr> handed;
    // Takes the place of the job intake and keeps what it is given, without changing the job's
    // state.
    const IppOperations::JobReady jobReady = [&](const IppJobPtr &job) { handed << job; };

    // A request without document data and one with empty data are the same bad request, and
    // neither leaves a job behind.
    EXPECT_EQ(status(run(printer, RequestBuilder(IppOp::printJob), jobReady)), IppStatus::badRequest);
    EXPECT_EQ(status(run(printer, RequestBuilder(IppOp::printJob).data(QByteArray()), jobReady)), IppStatus::badRequest);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppOperations] Error: client-error-bad-request")));
    EXPECT_TRUE(printer.jobs().isEmpty());

    const IppMessage ok = run(printer,
                              RequestBuilder(IppOp::printJob)
                                  .op("document-format", IppTag::mimeMediaType, QStringLiteral("image/jpeg"))
                                  .data("JPEG"),
                              jobReady);
    EXPECT_EQ(status(ok), IppStatus::ok);
    ASSERT_NE(group(ok, IppGroupTag::job), nullptr);
    EXPECT_EQ(attributeNames(group(ok, IppGroupTag::job)->attributes), (QStringList{"job-id", "job-uri", "job-state"}));
    // In IPP 5 stands for processing. The callback above left the state alone, so the operation
    // itself moved the job on from pending.
    EXPECT_EQ(findAttribute(*group(ok, IppGroupTag::job), "job-state")->values[0], IppValue(qint32(5)));
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(handed[0]->documentData(), QByteArray("JPEG"));

    // The state in the reply is the one the intake left before the reply was built.
    const IppOperations::JobReady abortAtOnce = [](const IppJobPtr &job) { job->abort(); };
    const IppMessage aborted = run(printer, RequestBuilder(IppOp::printJob).data("x"), abortAtOnce);
    // 8 stands for aborted.
    EXPECT_EQ(findAttribute(*group(aborted, IppGroupTag::job), "job-state")->values[0], IppValue(qint32(8)));

    // The image types the station decodes go through by name (the intake decodes them), and
    // octet streams that are pictures; so does a job without a format.
    const QByteArray png = pictureBytes("PNG");
    // The single byte "x" passes as PNG or GIF because a type known by name is not looked into
    // here. The octet stream names no type, so it needs the bytes of a real picture.
    for (const auto &[format, data] : {std::pair{"image/png", QByteArray("x")}, std::pair{"image/gif", QByteArray("x")},
                                       std::pair{"application/octet-stream", png}})
        EXPECT_EQ(status(run(printer,
                             RequestBuilder(IppOp::printJob)
                                 .op("document-format", IppTag::mimeMediaType, QString::fromLatin1(format))
                                 .data(data),
                             jobReady)),
                  IppStatus::ok)
            << format;
}

TEST(IppOperations, RefusedDocuments)
{
    IppPrinter printer = photoPrinter();
    int handed = 0;
    const IppOperations::JobReady jobReady = [&](const IppJobPtr &) { ++handed; };
    // Sends one Print-Job at once and returns the reply. The table below thereby runs its requests
    // while it is being built, before the loop checks them.
    auto print = [&](const char *format, QByteArray data) {
        return run(printer,
                   RequestBuilder(IppOp::printJob)
                       .op("document-format", IppTag::mimeMediaType, QString::fromLatin1(format))
                       .data(std::move(data)),
                   jobReady);
    };
    auto gzip = [](const QByteArray &plain) { return test::gzipBytes(plain, 6); };

    struct Case {
        const char *what;
        IppMessage reply;
        int expected;
    };
    // Three kinds of refusal: a type that is not supported, a URF document whose header is bad,
    // and compressed data that does not inflate. The page of 8000 x 6000, 48 million pixels,
    // carries only ten bytes of data, so its header has to be enough to refuse it.
    const Case cases[] = {
        {"PDF", print("application/pdf", "%PDF-1.4"), IppStatus::documentFormatNotSupported},
        {"text", print("text/plain", "hello"), IppStatus::documentFormatNotSupported},
        {"URF without its mark", print("image/urf", QByteArray(60, 'x')), IppStatus::documentFormatError},
        {"URF of 40 bits per pixel", print("image/urf", urfDocument(2, 1, {0, 1, 0, 0, 0, 0, 0}, 40)),
         IppStatus::documentFormatError},
        {"URF above the pixel cap", print("image/urf", urfHeader(8000, 6000) + QByteArray(10, '\x80')),
         IppStatus::documentFormatError},
        {"URF page of width 0", print("image/urf", urfHeader(0, 10)), IppStatus::documentFormatError},
        {"gzip that does not inflate", print("image/urf", QByteArray("\x1f\x8b\x08garbage-garbage", 18)),
         IppStatus::compressionError},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status(c.reply), c.expected) << c.what;
    // For a refused type the reply also names the attribute that was the reason.
    const IppAttributeGroup *unsupported = group(cases[0].reply, IppGroupTag::unsupported);
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(unsupported->attributes[0].name, QStringLiteral("document-format"));
    // Refusal comes before the job is made: no job is listed and none reached the intake.
    EXPECT_TRUE(printer.jobs().isEmpty());
    EXPECT_EQ(handed, 0);

    // A good URF header, plain or gzip-compressed, is accepted.
    const QByteArray page = urfSolidPage(4, 4, 1, 2, 3);
    EXPECT_EQ(status(print("image/urf", page)), IppStatus::ok);
    // The header check looks through the compression, so the gzipped page passes just as the plain
    // one does.
    EXPECT_EQ(status(print("image/urf", gzip(page))), IppStatus::ok);
    EXPECT_EQ(handed, 2);

    // These two operations bring no document, so a client learns from the name alone, before
    // sending anything, that PDF will not do.
    EXPECT_EQ(status(run(printer, RequestBuilder(IppOp::validateJob)
                                      .op("document-format", IppTag::mimeMediaType, QStringLiteral("application/pdf")))),
              IppStatus::documentFormatNotSupported);
    EXPECT_EQ(status(run(printer, RequestBuilder(IppOp::createJob)
                                      .op("document-format", IppTag::mimeMediaType, QStringLiteral("application/pdf")))),
              IppStatus::documentFormatNotSupported);
}

// What the station cannot decode is refused in the answer, not acknowledged and dropped by
// the intake: a type it does not decode by name (HEIC) and an octet stream that is no picture
// it decodes. An octet stream that is one, gzipped or not, and a picture under a name the
// reader does not know, still go through.
TEST(IppOperations, DocumentsTheStationCannotDecodeAreRefused)
{
    IppPrinter printer = photoPrinter();
    int handed = 0;
    const IppOperations::JobReady jobReady = [&](const IppJobPtr &) { ++handed; };
    const QByteArray heic = heicBytes();
    const QByteArray jpeg = pictureBytes("JPEG");
    // One Print-Job: the format it names, the bytes it brings and the answer expected.
    struct Case {
        const char *format;
        QByteArray data;
        int expected;
        bool namesFormat;  // "document-format" in the unsupported-attributes group
    };
    // The bytes can rescue a name but not the other way round: JPEG data sent as "image/heic" is
    // accepted, HEIC data sent as an octet stream is not. The unsupported group appears only if
    // the named type itself is the reason; an octet stream is an accepted type, so there only the
    // status tells.
    const Case cases[] = {
        {"image/heic", heic, IppStatus::documentFormatNotSupported, true},
        {"image/heif", heic, IppStatus::documentFormatNotSupported, true},
        {"application/octet-stream", heic, IppStatus::documentFormatNotSupported, false},
        {"application/octet-stream", test::gzipBytes(heic, 6), IppStatus::documentFormatNotSupported, false},
        {"application/octet-stream", QByteArray(4000, 'x'), IppStatus::documentFormatNotSupported, false},
        {"application/octet-stream", jpeg, IppStatus::ok, false},
        {"application/octet-stream", test::gzipBytes(pictureBytes("PNG"), 6), IppStatus::ok, false},
        {"application/octet-stream", pictureBytes("BMP"), IppStatus::ok, false},
        {"image/heic", jpeg, IppStatus::ok, false},
        {"image/jpg", jpeg, IppStatus::ok, false},
    };
    int accepted = 0;
    for (const Case &c : cases) {
        const IppMessage reply = run(printer,
                                     RequestBuilder(IppOp::printJob)
                                         .op("document-format", IppTag::mimeMediaType, QString::fromLatin1(c.format))
                                         .data(c.data),
                                     jobReady);
        EXPECT_EQ(status(reply), c.expected) << c.format << " " << c.data.left(12).toHex().toStdString();
        const IppAttributeGroup *unsupported = group(reply, IppGroupTag::unsupported);
        EXPECT_EQ(unsupported != nullptr, c.namesFormat) << c.format;
        // Guarded because most of these replies have no such group.
        if (unsupported) {
            EXPECT_EQ(unsupported->attributes[0].name, QStringLiteral("document-format"));
        }
        // The comparison counts as 0 or 1, so this adds up the cases that must have reached both
        // the intake and the printer's job list.
        accepted += c.expected == IppStatus::ok;
    }
    EXPECT_EQ(handed, accepted);
    EXPECT_EQ(printer.jobs().size(), accepted);

    // Without bytes only the name tells: HEIC is refused, an octet stream and an alias of a
    // decodable type ("image/pjpeg") are not.
    const auto withoutBytes = [&](int op, const char *format) {
        return status(run(printer, RequestBuilder(op).op("document-format", IppTag::mimeMediaType, QString::fromLatin1(format))));
    };
    // Both operations have to judge a name alike, or a client told yes by Validate-Job would be
    // refused by Create-Job.
    for (const int op : {IppOp::validateJob, IppOp::createJob}) {
        EXPECT_EQ(withoutBytes(op, "image/heic"), IppStatus::documentFormatNotSupported) << op;
        EXPECT_EQ(withoutBytes(op, "application/octet-stream"), IppStatus::ok) << op;
        EXPECT_EQ(withoutBytes(op, "image/pjpeg"), IppStatus::ok) << op;
        EXPECT_EQ(withoutBytes(op, "image/png"), IppStatus::ok) << op;
    }

    // Send-Document: the job of a HEIC document ends there, and the intake never sees it.
    const IppJobPtr waiting = printer.createJob({}, IppMessage{});
    // Starts the count over, so that the check at the end covers the Send-Document alone.
    handed = 0;
    EXPECT_EQ(status(run(printer,
                         RequestBuilder(IppOp::sendDocument)
                             .op("job-id", IppTag::integer, qint32(waiting->id()))
                             .op("document-format", IppTag::mimeMediaType, QStringLiteral("application/octet-stream"))
                             .data(heic),
                         jobReady)),
              IppStatus::documentFormatNotSupported);
    EXPECT_EQ(waiting->state(), IppJobState::aborted);
    EXPECT_EQ(handed, 0);
}

TEST(IppOperations, CreateJobAndSendDocument)
{
    log::ScopedLogCapture capture;
    IppPrinter printer = photoPrinter();
    QList<IppJobPtr> handed;
    const IppOperations::JobReady jobReady = [&](const IppJobPtr &job) { handed << job; };

    // Create-Job only opens a job; data sent along with it is not taken as its document.
    const IppMessage created = run(printer, RequestBuilder(IppOp::createJob).data("ignored"));
    // 3 stands for pending: the job waits for its Send-Document.
    EXPECT_EQ(findAttribute(*group(created, IppGroupTag::job), "job-state")->values[0], IppValue(qint32(3)));
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppOperations] Create-Job: job #1 created (awaiting document)")));
    const IppJobPtr job = printer.getJob(1);
    EXPECT_TRUE(job->documentData().isEmpty());

    // Without a document: bad request, the job keeps its state.
    EXPECT_EQ(status(run(printer, RequestBuilder(IppOp::sendDocument).op("job-id", IppTag::integer, qint32(1)),
                         jobReady)),
              IppStatus::badRequest);
    // Still pending, so the client can send the document in another try.
    EXPECT_EQ(job->state(), IppJobState::pending);
    EXPECT_TRUE(capture.contains(QStringLiteral("Send-Document: job #1 has NO document data")));

    // Says that more documents will follow. A job takes one document here, so this one is
    // processed at once and the log notes it.
    const IppMessage sent = run(printer,
                                RequestBuilder(IppOp::sendDocument)
                                    .op("job-id", IppTag::integer, qint32(1))
                                    .op("document-format", IppTag::mimeMediaType, QStringLiteral("image/png"))
                                    .op("last-document", IppTag::boolean, false)
                                    .data("PNG"),
                                jobReady);
    EXPECT_EQ(status(sent), IppStatus::ok);
    EXPECT_EQ(findAttribute(*group(sent, IppGroupTag::job), "job-state")->values[0], IppValue(qint32(5)));
    ASSERT_EQ(handed.size(), 1);
    // The very job that Create-Job made is handed on, now with document and format filled in; no
    // second one is created.
    EXPECT_EQ(handed[0], job);
    EXPECT_EQ(job->documentData(), QByteArray("PNG"));
    EXPECT_EQ(job->documentFormat(), QStringLiteral("image/png"));
    EXPECT_TRUE(capture.contains(QStringLiteral("last-document=false not supported, processing single document")));
    EXPECT_TRUE(capture.contains(QStringLiteral("Send-Document: job #1 received 3 bytes, format: image/png")));

    // Unknown job: not found, with the operation attributes and the job ids in the log.
    capture.clear();
    EXPECT_EQ(status(run(printer,
                         RequestBuilder(IppOp::sendDocument).op("job-id", IppTag::integer, qint32(9)).data("x"), jobReady)),
              IppStatus::notFound);
    // The log shows what the client sent and which jobs exist, to help find out why an id did not
    // match.
    EXPECT_TRUE(capture.contains(QStringLiteral("job NOT FOUND! Dumping op attrs:")));
    EXPECT_TRUE(capture.contains(QStringLiteral("  job-id = [9]")));
    EXPECT_TRUE(capture.contains(QStringLiteral("  Available jobs: [1]")));

    // A refused format ends the job.
    run(printer, RequestBuilder(IppOp::createJob));
    // Create-Job named no format, so the refusal comes only with the document. The job could not
    // be printed any more and is aborted instead of being left waiting.
    EXPECT_EQ(status(run(printer,
                         RequestBuilder(IppOp::sendDocument)
                             .op("job-id", IppTag::integer, qint32(2))
                             .op("document-format", IppTag::mimeMediaType, QStringLiteral("application/pdf"))
                             .data("%PDF"),
                         jobReady)),
              IppStatus::documentFormatNotSupported);
    EXPECT_EQ(printer.getJob(2)->state(), IppJobState::aborted);
    // Still the one job from before: the refused document was not handed on.
    EXPECT_EQ(handed.size(), 1);
}

TEST(IppOperations, CancelJob)
{
    IppPrinter printer = photoPrinter();
    const QString guest = QStringLiteral("192.168.7.20");
    const IppMessage byAnna = RequestBuilder(IppOp::createJob).op("requesting-user-name", IppTag::nameWithoutLanguage,
                                                                  QStringLiteral("anna"));
    // The four jobs get the ids 1 to 4 in the order pending, processing, completed, aborted. The
    // calls below rely on that.
    auto pending = printer.createJob({}, byAnna, guest);
    auto processing = printer.createJob("x", byAnna, guest);
    processing->markProcessing();
    auto completed = printer.createJob("x", byAnna, guest);
    completed->markCompleted();
    auto aborted = printer.createJob("x", byAnna, guest);
    aborted->abort();
    // The defaults are the job's own client, so each call names only what differs from it.
    auto cancel = [&](int id, const QString &from = QStringLiteral("192.168.7.20"),
                      const QString &user = QStringLiteral("anna")) {
        RequestBuilder request(IppOp::cancelJob);
        request.op("job-id", IppTag::integer, qint32(id));
        // An empty user leaves the attribute out altogether, which is not the same as sending an
        // empty name.
        if (!user.isEmpty())
            request.op("requesting-user-name", IppTag::nameWithoutLanguage, user);
        return status(IppOperations::run(IppOperations::handlerFor(IppOp::cancelJob), printer, request, {}, from));
    };

    // Only the job's own client: the same address and the same requesting-user-name.
    EXPECT_EQ(cancel(1, QStringLiteral("192.168.7.21")), IppStatus::forbidden);
    EXPECT_EQ(cancel(1, guest, QStringLiteral("bert")), IppStatus::forbidden);
    // The address matches but the request names no user while the job has one: that is not the
    // same client.
    EXPECT_EQ(cancel(2, guest, QString()), IppStatus::forbidden);
    // An empty address stands for a client that is not known.
    EXPECT_EQ(cancel(2, QString()), IppStatus::forbidden);
    EXPECT_EQ(pending->state(), IppJobState::pending);  // nothing changed
    EXPECT_EQ(processing->state(), IppJobState::processing);

    EXPECT_EQ(cancel(1), IppStatus::ok);
    EXPECT_EQ(cancel(2), IppStatus::ok);
    EXPECT_EQ(pending->state(), IppJobState::canceled);
    EXPECT_EQ(processing->state(), IppJobState::canceled);
    // Canceled is a final state like completed and aborted, so a second cancel is refused as not
    // possible.
    EXPECT_EQ(cancel(1), IppStatus::notPossible);
    EXPECT_EQ(cancel(3), IppStatus::notPossible);
    EXPECT_EQ(cancel(4), IppStatus::notPossible);
    EXPECT_EQ(cancel(5), IppStatus::notFound);
    // A request without a job id is answered like one with an unknown id.
    EXPECT_EQ(status(run(printer, RequestBuilder(IppOp::cancelJob))), IppStatus::notFound);

    // A job whose client is not known (taken up again after a restart) is nobody's to cancel.
    auto recovered = printer.createJob("x", byAnna);
    recovered->markProcessing();
    // Here both addresses are empty. Two unknown clients do not count as the same one, so equality
    // alone must not decide.
    EXPECT_EQ(cancel(recovered->id(), QString()), IppStatus::forbidden);
    EXPECT_EQ(recovered->state(), IppJobState::processing);
}

TEST(IppOperations, GetJobs)
{
    IppPrinter printer = photoPrinter();
    for (int i = 0; i < 4; ++i)
        printer.createJob("x", IppMessage{});
    // The order of these calls matters: job 1 is completed before job 4, job 2 ends without a
    // completion time and job 3 is still running.
    printer.getJob(1)->markCompleted();
    printer.getJob(2)->abort();
    printer.getJob(3)->markProcessing();
    printer.getJob(4)->markCompleted();
    auto getJobs = [&](RequestBuilder r) { return run(printer, r); };

    const IppMessage all = getJobs(RequestBuilder(IppOp::getJobs));
    // Completed jobs come first, the latest completion at the front: 4, 1. Those without a
    // completion time follow with the higher id first: 3, 2.
    EXPECT_EQ(jobIds(all), (QList<int>{4, 1, 3, 2}));
    // Without requested attributes a job is listed with these two only.
    EXPECT_EQ(attributeNames(all.groups[1].attributes), (QStringList{"job-id", "job-uri"}));
    EXPECT_EQ(group(all, IppGroupTag::unsupported), nullptr);
    // The limit applies after sorting, so it keeps the front of the list. A limit of 0 is valid
    // and gives no jobs.
    EXPECT_EQ(jobIds(getJobs(RequestBuilder(IppOp::getJobs).op("limit", IppTag::integer, qint32(2)))),
              (QList<int>{4, 1}));
    EXPECT_EQ(jobIds(getJobs(RequestBuilder(IppOp::getJobs).op("limit", IppTag::integer, qint32(0)))), QList<int>{});
    EXPECT_EQ(jobIds(getJobs(RequestBuilder(IppOp::getJobs).op("which-jobs", IppTag::keyword,
                                                               QStringLiteral("not-completed")))),
              QList<int>{3});
    // The aborted job 2 counts as completed here, after the two that have a completion time.
    EXPECT_EQ(jobIds(getJobs(RequestBuilder(IppOp::getJobs).op("which-jobs", IppTag::keyword,
                                                               QStringLiteral("completed")))),
              (QList<int>{4, 1, 2}));

    const IppMessage other =
        getJobs(RequestBuilder(IppOp::getJobs).op("which-jobs", IppTag::keyword, QStringLiteral("all")));
    // "all" is not among the values supported for "which-jobs". The reply says so and gives the
    // attribute back in the unsupported group.
    EXPECT_EQ(status(other), IppStatus::attributesOrValuesNotSupported);
    ASSERT_NE(group(other, IppGroupTag::unsupported), nullptr);
    EXPECT_EQ(group(other, IppGroupTag::unsupported)->attributes[0],
              IppAttribute::of(QStringLiteral("which-jobs"), IppTag::unsupported, QStringLiteral("unsupported")));

    const IppMessage named = getJobs(RequestBuilder(IppOp::getJobs).op(
        "requested-attributes", IppTag::keyword, QList<IppValue>{QStringLiteral("job-state"), QStringLiteral("nope")}));
    // An unknown name among the requested ones is dropped without a word in Get-Jobs;
    // Get-Job-Attributes reports it, as the next test shows.
    EXPECT_EQ(attributeNames(named.groups[1].attributes), QStringList{"job-state"});
    EXPECT_EQ(group(named, IppGroupTag::unsupported), nullptr);
}

TEST(IppOperations, GetJobAndPrinterAttributes)
{
    IppPrinter printer = photoPrinter();
    printer.createJob("x", IppMessage{});
    const IppMessage asked = run(printer, RequestBuilder(IppOp::getJobAttributes)
                                              .op("job-id", IppTag::integer, qint32(1))
                                              .op("requested-attributes", IppTag::keyword,
                                                  QList<IppValue>{QStringLiteral("job-state"), QStringLiteral("x-y")}));
    // The order is fixed: operation attributes, then what was not supported, then the job.
    ASSERT_EQ(asked.groups.size(), 3);
    EXPECT_EQ(asked.groups[1].tag, IppGroupTag::unsupported);
    EXPECT_EQ(asked.groups[1].attributes[0].name, QStringLiteral("x-y"));
    EXPECT_EQ(asked.groups[1].attributes[0].tag, IppTag::unsupported);
    EXPECT_EQ(asked.groups[2].tag, IppGroupTag::job);
    EXPECT_EQ(attributeNames(asked.groups[2].attributes), QStringList{"job-state"});

    const IppMessage all = run(printer, RequestBuilder(IppOp::getJobAttributes)
                                            .op("job-id", IppTag::integer, qint32(1))
                                            .op("requested-attributes", IppTag::keyword, QStringLiteral("all")));
    // With nothing unsupported that group is missing, not empty, so the job group moves up to
    // index 1.
    ASSERT_EQ(all.groups.size(), 2);
    EXPECT_EQ(all.groups[1].attributes.size(), 16);
    EXPECT_EQ(status(run(printer, RequestBuilder(IppOp::getJobAttributes).op("job-id", IppTag::integer, qint32(2)))),
              IppStatus::notFound);

    const IppMessage attrs = run(printer, RequestBuilder(IppOp::getPrinterAttributes));
    ASSERT_EQ(attrs.groups.size(), 2);
    EXPECT_EQ(attrs.groups[1].tag, IppGroupTag::printer);
    // Without requested attributes the answer is the full set, the same 41 that "all" selects.
    EXPECT_EQ(attrs.groups[1].attributes.size(), 41);
}

// The kept answer is the full answer's encoding, with this request's id and the values
// that change written in: the job count, the up-time and the clock.
TEST(IppOperations, KeptPrinterAttributesAnswerIsTheEncodedReply)
{
    IppPrinter printer = photoPrinter();
    // A start five seconds back makes the expected up-time differ from zero, so an answer without
    // the current value written in would be noticed.
    printer.setStartTime(QDateTime::currentDateTime().addSecs(-5));
    // The requests differ in what has to be written into the kept answer: all changing values, the
    // job count alone, and none of them.
    const struct {
        const char *name;
        IppMessage request;
    } cases[] = {
        {"all", RequestBuilder(IppOp::getPrinterAttributes, 7)},
        {"some, one unknown", RequestBuilder(IppOp::getPrinterAttributes, 8)
                                   .op("requested-attributes", IppTag::keyword,
                                       QList<IppValue>{QStringLiteral("queued-job-count"), QStringLiteral("x-y"),
                                                       QStringLiteral("printer-name")})},
        {"none that change", RequestBuilder(IppOp::getPrinterAttributes, 9)
                                  .op("requested-attributes", IppTag::keyword, QStringLiteral("media-ready"))},
    };
    // The two answers are made one after the other, so their clock values may differ. They are
    // taken out of a copy here and checked on their own below.
    auto withoutClock = [](IppMessage m) {
        for (auto &group : m.groups)
            group.attributes.removeIf([](const IppAttribute &a) {
                return a.name == QStringLiteral("printer-current-time") || a.name == QStringLiteral("printer-up-time");
            });
        return m.groups;
    };
    // The first round builds each answer and the second finds it kept. Both must give the same
    // result.
    for (int round = 0; round < 2; ++round) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round ? " (kept)" : " (built)"));
            const IppMessage kept = IppCodec::decode(IppOperations::encodedPrinterAttributes(printer, c.request));
            // The reply used for comparison goes through the codec as well, so both sides have
            // been decoded in the same way.
            const IppMessage full = IppCodec::decode(IppCodec::encode(run(printer, c.request)));
            EXPECT_EQ(kept.requestId, c.request.requestId);
            EXPECT_EQ(withoutClock(kept), withoutClock(full));
            // The printer's attributes come last, whether or not an unsupported group precedes
            // them.
            const IppAttributeGroup &attrs = kept.groups.last();
            // Only the request for everything includes the up-time, and then the clock is there
            // too.
            if (const IppAttribute *up = findAttribute(attrs, QStringLiteral("printer-up-time"))) {
                EXPECT_GE(std::get<qint32>(up->values.value(0)), 5);
                const QDateTime now = std::get<QDateTime>(findAttribute(attrs, QStringLiteral("printer-current-time"))->values.value(0));
                // Leaves two seconds for the time between writing the clock into the answer and
                // reading it here.
                EXPECT_LE(std::abs(now.secsTo(QDateTime::currentDateTime())), 2);
            }
        }
        // A job changes the count that the kept answers report.
        printer.createJob("x", IppMessage{});
        const IppMessage kept = IppCodec::decode(IppOperations::encodedPrinterAttributes(printer, cases[0].request));
        // One job is added per round, and it stays pending, so the count is 1 and then 2. A kept
        // answer with the old count would fail here.
        EXPECT_EQ(std::get<qint32>(findAttribute(kept.groups.last(), QStringLiteral("queued-job-count"))->values.value(0)),
                  round + 1);
    }
}

TEST(IppOperations, WronglyTypedAttributesAreBadRequests)
{
    IppPrinter printer = photoPrinter();
    printer.createJob("x", IppMessage{});
    // Most of the values would be fine under the right tag, such as the job id "1" sent as text,
    // so only the type can be the reason for the refusal. The limit of -1 is of the right type but
    // out of range.
    const RequestBuilder cases[] = {
        RequestBuilder(IppOp::getJobAttributes).op("job-id", IppTag::textWithoutLanguage, QStringLiteral("1")),
        RequestBuilder(IppOp::cancelJob).op("job-id", IppTag::keyword, QStringLiteral("1")),
        RequestBuilder(IppOp::sendDocument).op("job-id", IppTag::nameWithoutLanguage, QStringLiteral("1")).data("x"),
        RequestBuilder(IppOp::sendDocument)
            .op("job-id", IppTag::integer, qint32(1))
            .op("last-document", IppTag::keyword, QStringLiteral("no"))
            .data("x"),
        RequestBuilder(IppOp::getJobs).op("limit", IppTag::integer, qint32(-1)),
        RequestBuilder(IppOp::getJobs).op("limit", IppTag::keyword, QStringLiteral("5")),
        RequestBuilder(IppOp::getJobs).op("which-jobs", IppTag::integer, qint32(1)),
        RequestBuilder(IppOp::getPrinterAttributes).op("requested-attributes", IppTag::integer, qint32(1)),
        RequestBuilder(IppOp::printJob).op("document-format", IppTag::integer, qint32(1)).data("x"),
        RequestBuilder(IppOp::printJob).op("job-name", IppTag::integer, qint32(1)).data("x"),
    };
    int i = 0;
    for (const auto &request : cases)
        EXPECT_EQ(status(run(printer, request)), IppStatus::badRequest) << "case " << i++;
    // Only the job made at the start: the refused Print-Jobs created none.
    EXPECT_EQ(printer.jobs().size(), 1);
}

// ---- request handling ------------------------------------------------------------------

class IppRequestHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The registry announces its printers, so the stub tool has to be in place before the
        // reconcile below.
        installStubAdvertiser();
        auto size = [](const char *keyword) {
            // The two sizes differ only in their keyword, which is what gives the keys
            // "4x6-normal" and "5x7-normal" and with them the two paths.
            return std::make_shared<const PrintSize>(PrintSize{QStringLiteral("4x6"), QLatin1String(keyword), 101.6, 152.4});
        };
        await(registry.reconcile({{PrintMode::normal, {size("4x6"), size("5x7")}}}, QStringLiteral("h"), 8080,
                                 QStringLiteral("Studio")));
        ASSERT_EQ(registry.entries().size(), 2);
    }
    // Stops the announcements while the registry still exists. It may follow a test that has
    // already stopped them.
    void TearDown() override { await(registry.stopAll()); }

    IppHttpReply handle(const QByteArray &target, const QByteArray &body)
    {
        return ipp.handle("POST", target, body);
    }
    static IppMessage decoded(const IppHttpReply &reply)
    {
        // An IPP error travels in a successful HTTP reply; its status is in the body. So this
        // holds for the refused requests too.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, QByteArray("application/ipp"));
        return IppCodec::decode(reply.body);
    }

    // Declared before the handler, which points to it, and so destroyed after it. The same goes
    // for the intake list that the handler's callback writes to.
    IppPrinterRegistry registry{nullptr, std::chrono::milliseconds(0)};
    // Each job handed over, with the printer entry it was sent to, or without one if the request
    // came by the fallback path.
    QList<std::pair<IppJobPtr, std::optional<VirtualPrinterEntry>>> intake;
    // The callback does not wait for anything, so its work is done within the call and a test can
    // look at the list right after the reply.
    IppRequestHandler ipp{&registry, [this](IppJobPtr job, std::optional<VirtualPrinterEntry> entry) -> QCoro::Task<void> {
                          intake.append({job, entry});
                          co_return;
                      }};
};

QByteArray encoded(const IppMessage &m) { return IppCodec::encode(m); }

TEST_F(IppRequestHandlerTest, WhatItAnswers)
{
    EXPECT_TRUE(IppRequestHandler::accepts("POST", "application/ipp"));
    // Parameters after the media type are allowed, while the comparison itself is case-sensitive.
    EXPECT_TRUE(IppRequestHandler::accepts("POST", "application/ipp; charset=utf-8"));
    EXPECT_FALSE(IppRequestHandler::accepts("GET", "application/ipp"));
    EXPECT_FALSE(IppRequestHandler::accepts("POST", "text/plain"));
    EXPECT_FALSE(IppRequestHandler::accepts("POST", ""));
    EXPECT_FALSE(IppRequestHandler::accepts("POST", "Application/IPP"));
}

TEST_F(IppRequestHandlerTest, PrinterByPath)
{
    // One encoded request serves all the paths, so a different answer can only come from the path.
    const QByteArray print = encoded(RequestBuilder(IppOp::printJob, 3).data("x"));
    ASSERT_EQ(decoded(handle("/ipp/print/5x7-normal", print)).operationOrStatus, IppStatus::ok);
    ASSERT_EQ(intake.size(), 1);
    ASSERT_TRUE(intake[0].second);
    EXPECT_EQ(intake[0].second->key, QStringLiteral("5x7-normal"));
    // The job went to the printer named in the path and not to the first one.
    EXPECT_EQ(registry.entry(QStringLiteral("5x7-normal"))->printer->jobs().size(), 1);

    // The fallback path: the first printer, no entry for the intake.
    for (const char *path : {"/ipp/print/", "/", "/printers/anything"})
        EXPECT_EQ(decoded(handle(path, print)).operationOrStatus, IppStatus::ok) << path;
    // Three fallback paths, three jobs on the first printer of the registry.
    EXPECT_EQ(registry.entry(QStringLiteral("4x6-normal"))->printer->jobs().size(), 3);
    EXPECT_FALSE(intake.last().second);

    log::ScopedLogCapture capture;
    // A path that names a printer has to name an existing one; it does not fall back to the first.
    // Something after the key makes it unknown too.
    for (const char *path : {"/ipp/print/nope", "/ipp/print/4x6-normal/extra"}) {
        const IppMessage m = decoded(handle(path, print));
        EXPECT_EQ(m.operationOrStatus, IppStatus::notFound) << path;
        // The request's id is 3, but the refusal goes by the path alone and answers with 0.
        EXPECT_EQ(m.requestId, 0) << path;
    }
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] No virtual printer for path ID: nope")));

    await(registry.stopAll());
    // Without any printer the fallback has no first one to use, and the reply says that no jobs
    // are accepted.
    EXPECT_EQ(decoded(handle("/ipp/print/", print)).operationOrStatus, IppStatus::notAcceptingJobs);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] No virtual printers registered")));
}

// Who waits for whom: each waiter is a coroutine that records when it got its place (or
// gave up) and holds it until told to let go.
struct AdmissionWaiter {
    // True once the wait is over, whatever its outcome; `granted` tells which one it was.
    bool settled = false;
    bool granted = false;
    // Set by the test; the coroutine looks at it every 5 ms.
    bool release = false;
};

// The arguments are taken by value because the coroutine goes on after its caller's statement has
// ended. The list is a plain pointer and has to outlive the coroutine.
QCoro::Task<void> waitForPlace(std::shared_ptr<IppAdmission> admission, QString client, bool work,
                               std::shared_ptr<AdmissionWaiter> w, QList<int> *order, int id)
{
    // The place belongs to this local variable, so it is given back when the coroutine ends.
    IppAdmission::Place place;
    if (work)
        place = co_await admission->work();
    else
        place = co_await admission->upload(client);
    w->settled = true;
    w->granted = place.held();
    if (place)
        order->append(id);
    // A wait that brought no place skips the loop and ends the coroutine at once.
    while (place && !w->release)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

TEST(IppAdmissionTest, ThreeWorkPlacesAreGrantedFirstComeFirstServed)
{
    // A wait of 60 seconds, far longer than the test takes, so no waiter gives up and only the
    // order is tested.
    auto admission = std::make_shared<IppAdmission>(std::chrono::seconds(60));
    QList<int> order;
    std::vector<std::shared_ptr<AdmissionWaiter>> waiters;
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < 6; ++i) {
        waiters.push_back(std::make_shared<AdmissionWaiter>());
        // A QCoro task runs up to its first real wait within the call, so the first three have
        // their places when the loop ends and the other three are queued.
        tasks.push_back(waitForPlace(admission, {}, true, waiters.back(), &order, i));
    }
    EXPECT_EQ(admission->working(), 3);
    EXPECT_EQ(admission->waitingForWork(), 3);
    EXPECT_EQ(order, (QList<int>{0, 1, 2}));
    // Whoever lets go, the one that waited longest goes next.
    waiters[1]->release = true;
    ASSERT_TRUE(waitUntil([&] { return order.size() == 4; }));
    // Two places at once go to waiters 4 and 5, in this order.
    waiters[0]->release = true;
    waiters[2]->release = true;
    ASSERT_TRUE(waitUntil([&] { return order.size() == 6; }));
    EXPECT_EQ(order, (QList<int>{0, 1, 2, 3, 4, 5}));
    for (auto &w : waiters)
        w->release = true;
    // The coroutines notice the release only at their next look, so the places come back a little
    // later.
    ASSERT_TRUE(waitUntil([&] { return admission->working() == 0; }));
    // Counts over all admission objects, so a place left behind would also spoil the tests that
    // follow.
    EXPECT_EQ(IppAdmission::heldAnywhere(), 0);
}

TEST(IppAdmissionTest, OneUploadPerClientAndAWaitThatRunsOutGetsNone)
{
    // A short wait this time, because one of the waiters is meant to run out of it.
    auto admission = std::make_shared<IppAdmission>(std::chrono::milliseconds(200));
    QList<int> order;
    auto first = std::make_shared<AdmissionWaiter>();
    auto sameClient = std::make_shared<AdmissionWaiter>();
    auto otherClient = std::make_shared<AdmissionWaiter>();
    auto a = waitForPlace(admission, QStringLiteral("127.0.0.5"), false, first, &order, 1);
    // The same client as the first, so it has to wait, while the third belongs to another client
    // and is not held up.
    auto b = waitForPlace(admission, QStringLiteral("127.0.0.5"), false, sameClient, &order, 2);
    auto c = waitForPlace(admission, QStringLiteral("127.0.0.6"), false, otherClient, &order, 3);
    EXPECT_TRUE(first->granted);
    EXPECT_TRUE(otherClient->granted);
    EXPECT_FALSE(sameClient->settled);
    EXPECT_EQ(admission->uploading(QStringLiteral("127.0.0.5")), 1);
    // The first holds on past the wait: the second is refused, and the place stays the first's.
    ASSERT_TRUE(waitUntil([&] { return sameClient->settled; }));
    EXPECT_FALSE(sameClient->granted);
    // The waiter that gave up must not free a place it did not have.
    EXPECT_EQ(admission->uploading(QStringLiteral("127.0.0.5")), 1);
    first->release = true;
    otherClient->release = true;
    ASSERT_TRUE(waitUntil([&] { return IppAdmission::heldAnywhere() == 0; }));
    // Free again: the next one from that client gets it at once.
    auto again = std::make_shared<AdmissionWaiter>();
    auto d = waitForPlace(admission, QStringLiteral("127.0.0.5"), false, again, &order, 4);
    // Granted within the call itself, so neither the first upload nor the wait that ran out left
    // anything in the way.
    EXPECT_TRUE(again->granted);
    again->release = true;
    ASSERT_TRUE(waitUntil([&] { return IppAdmission::heldAnywhere() == 0; }));
}

TEST_F(IppRequestHandlerTest, ARequestShowsWhetherItBringsADocument)
{
    struct Case {
        int operation;
        bool document;
    } cases[] = {{IppOp::printJob, true}, {IppOp::sendDocument, true}, {IppOp::getPrinterAttributes, false},
                 {IppOp::getJobAttributes, false}, {IppOp::getJobs, false}, {IppOp::validateJob, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        auto begun = ipp.begin("POST", "/ipp/print/4x6-normal");
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<IppRequestHandler::Exchange>>(begun));
        auto &exchange = std::get<0>(begun);
        const QByteArray body = encoded(RequestBuilder(c.operation, 7));
        // These five bytes contain the version and the operation code but only the first byte of
        // the request id. The exchange does not name an operation from such an incomplete header.
        EXPECT_TRUE(exchange->append(body.left(5)));
        EXPECT_EQ(exchange->operation(), std::nullopt);
        EXPECT_FALSE(exchange->needsUploadPlace());
        EXPECT_TRUE(exchange->append(body.mid(5)));
        EXPECT_EQ(exchange->operation(), c.operation);
        EXPECT_EQ(exchange->bringsDocument(), c.document);
        // Only a request that brings a document needs an upload place, so status requests are not
        // held up by a client's running upload.
        EXPECT_EQ(exchange->needsUploadPlace(), c.document);
        const IppMessage busy = decoded(exchange->busy(3));
        EXPECT_EQ(busy.operationOrStatus, IppStatus::busy);
        // The busy answer already carries the request's id, although the request has not been
        // finished.
        EXPECT_EQ(busy.requestId, 7);
    }
    // A status request whose body grows beyond what any status request needs holds a place too.
    auto begun = ipp.begin("POST", "/ipp/print/4x6-normal");
    auto &exchange = std::get<0>(begun);
    EXPECT_TRUE(exchange->append(encoded(RequestBuilder(IppOp::getPrinterAttributes, 8))));
    // Alone these bytes reach the limit for a status request; with the request before them the
    // body is over it. So the operation code does not let a large body in without a place.
    EXPECT_TRUE(exchange->append(QByteArray(IppRequestHandler::kStatusBodyBytes, '\0')));
    EXPECT_TRUE(exchange->needsUploadPlace());
    // No request holds a place by being begun.
    EXPECT_EQ(IppRequestHandler::inFlight(), 0);
}

// The body comes in chunks that cut anywhere, the attribute groups included, with its length
// announced or not (chunked); the document after them arrives whole.
TEST_F(IppRequestHandlerTest, ADocumentInChunksArrivesWhole)
{
    QByteArray document;
    // The low byte of i * 7 repeats every 256 bytes, and i / 251 breaks that rhythm. Chunks that
    // were swapped or shifted would therefore not compare equal.
    for (int i = 0; i < 300'000; ++i)
        document.append(char(i * 7 + i / 251));
    const QByteArray body = encoded(RequestBuilder(IppOp::printJob, 5).data(document));
    // Three bytes at a time cut through each part of the header and the attributes, and the last
    // case brings everything in one piece.
    struct Case {
        qsizetype chunk;
        bool announced;
    } cases[] = {{3, true}, {4096, false}, {65536, true}, {65536, false}, {body.size(), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunk << (c.announced ? " announced" : " chunked"));
        intake.clear();
        auto begun = ipp.begin("POST", "/ipp/print/4x6-normal");
        auto &exchange = std::get<0>(begun);
        // The length is announced before the first bytes, as the header of an HTTP request does
        // it.
        if (c.announced)
            exchange->expect(body.size());
        // The last slice is shorter, since mid() stops at the end of the body.
        for (qsizetype at = 0; at < body.size(); at += c.chunk)
            ASSERT_TRUE(exchange->append(body.mid(at, c.chunk)));
        EXPECT_EQ(decoded(exchange->finish()).operationOrStatus, IppStatus::ok);
        ASSERT_EQ(intake.size(), 1);
        EXPECT_EQ(intake[0].first->documentData(), document);
    }
    // The work place may be given back shortly after the reply, hence the polling.
    ASSERT_TRUE(waitUntil([&] { return IppAdmission::heldAnywhere() == 0; }));
}

TEST_F(IppRequestHandlerTest, ARequestServedWritesOnlyDetailLines)
{
    // The web server's request log writes the one line of each request; what the endpoint
    // tells of it is detail, written only when asked for.
    log::ScopedLogCapture capture;
    EXPECT_EQ(decoded(handle("/ipp/print/4x6-normal", encoded(RequestBuilder(IppOp::getPrinterAttributes, 3))))
                  .operationOrStatus,
              IppStatus::ok);
    // An exact number, so that an additional line for each served request would be noticed.
    ASSERT_EQ(capture.lines().size(), 2);
    for (const log::Line &line : capture.lines())
        EXPECT_EQ(line.origin, log::detailOrigin()) << line.message.toStdString();
    // 0xb is the code of Get-Printer-Attributes. The line names the printer by its key.
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Operation: 0xb (request #3) [4x6-normal]")));
}

TEST_F(IppRequestHandlerTest, BodyCapAndShortBodies)
{
    {
        auto begun = ipp.begin("POST", "/ipp/print/4x6-normal");
        auto &exchange = std::get<0>(begun);
        const QByteArray head = encoded(RequestBuilder(IppOp::validateJob, 11));
        EXPECT_TRUE(exchange->append(head));
        // Fills the body to exactly the cap, which is still allowed. The zeros count as document
        // data, and Validate-Job does not look at those.
        EXPECT_TRUE(exchange->append(QByteArray(IppRequestHandler::kMaxBodyBytes - head.size(), '\0')));
        EXPECT_EQ(decoded(exchange->finish()).operationOrStatus, IppStatus::ok);
    }
    {
        log::ScopedLogCapture capture;
        auto begun = ipp.begin("POST", "/ipp/print/4x6-normal");
        auto &exchange = std::get<0>(begun);
        EXPECT_TRUE(exchange->append(QByteArray(IppRequestHandler::kMaxBodyBytes, '\0')));
        // One byte more is refused. The exchange can still make a proper IPP reply to it.
        EXPECT_FALSE(exchange->append("x"));
        const IppMessage m = decoded(exchange->tooLarge());
        EXPECT_EQ(m.operationOrStatus, IppStatus::requestEntityTooLarge);
        EXPECT_EQ(m.requestId, 0);
        EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Request body too large (>50 MB)")));
    }
    // Both exchanges are gone by now, the refused one included, and neither left a slot taken.
    EXPECT_EQ(IppRequestHandler::inFlight(), 0);

    // Four different bytes in the id, so that a wrong byte order would show.
    const QByteArray request = encoded(RequestBuilder(IppOp::getJobs, 0x01020304));
    // An IPP header has 8 bytes: version, operation and a request id of four bytes. With 7 of them
    // the id is incomplete and the reply carries 0. With 8 it can be read and is returned,
    // although the attributes are missing.
    const IppMessage seven = decoded(handle("/", request.left(7)));
    EXPECT_EQ(seven.operationOrStatus, IppStatus::badRequest);
    EXPECT_EQ(seven.requestId, 0);
    const IppMessage eight = decoded(handle("/", request.left(8)));
    EXPECT_EQ(eight.operationOrStatus, IppStatus::badRequest);
    EXPECT_EQ(eight.requestId, 0x01020304);
}

TEST_F(IppRequestHandlerTest, VersionsAndOperations)
{
    const IppMessage v2 = decoded(handle("/", encoded(RequestBuilder(IppOp::getPrinterAttributes).version(2, 0))));
    EXPECT_EQ(v2.operationOrStatus, IppStatus::ok);
    // A 2.0 request is served, and the reply states version 1.1.
    EXPECT_EQ(v2.versionMajor, 1);
    EXPECT_EQ(v2.versionMinor, 1);

    const IppMessage v3 = decoded(handle("/", encoded(RequestBuilder(IppOp::getPrinterAttributes, 5).version(3, 0))));
    // Version 3 is refused, but the reply still has the request's id, so the client can match it.
    EXPECT_EQ(v3.operationOrStatus, IppStatus::versionNotSupported);
    EXPECT_EQ(v3.versionMajor, 1);
    EXPECT_EQ(v3.versionMinor, 1);
    EXPECT_EQ(v3.requestId, 5);

    log::ScopedLogCapture capture;
    const IppMessage printUri = decoded(handle("/", encoded(RequestBuilder(IppOp::printUri, 6).version(2, 0))));
    EXPECT_EQ(printUri.operationOrStatus, IppStatus::operationNotSupported);
    // This refusal carries the version of the request, unlike the replies above, which state 1.1.
    EXPECT_EQ(printUri.versionMajor, 2);
    EXPECT_EQ(printUri.versionMinor, 0);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Unsupported operation: 0x3")));
    // "legacy" marks a request that came by the fallback path and not by a printer's key.
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Operation: 0x3 (request #6) [legacy]")));

    // A wrongly typed job-id is answered in-band, and the slot is given back.
    const IppMessage wrong = decoded(handle("/ipp/print/4x6-normal",
                                            encoded(RequestBuilder(IppOp::getJobAttributes, 8)
                                                        .op("job-id", IppTag::textWithoutLanguage, QStringLiteral("1")))));
    EXPECT_EQ(wrong.operationOrStatus, IppStatus::badRequest);
    EXPECT_EQ(wrong.requestId, 8);
    EXPECT_EQ(IppRequestHandler::inFlight(), 0);
}

TEST_F(IppRequestHandlerTest, AnIntakeThatThrowsAbortsTheJob)
{
    // There is no co_await or co_return in this lambda, so it is no coroutine: the exception
    // leaves the call itself, before there is a task that could carry it.
    IppRequestHandler throwing(&registry, [](IppJobPtr, std::optional<VirtualPrinterEntry>) -> QCoro::Task<void> {
        throw std::runtime_error("not ready");
    });
    const IppMessage reply = decoded(throwing.handle("POST", "/ipp/print/4x6-normal",
                                                     encoded(RequestBuilder(IppOp::printJob).data("x"))));
    // The client is told that the job was accepted all the same; the failure shows in the job's
    // state.
    EXPECT_EQ(reply.operationOrStatus, IppStatus::ok);
    const IppJobPtr job = registry.entry(QStringLiteral("4x6-normal"))->printer->jobs().last();
    EXPECT_EQ(job->state(), IppJobState::aborted);
}

} // namespace

namespace {

// A Print-Job of the document, its body read as the endpoint reads it: each slice written
// into the room the exchange gives, as a connection writes what arrives. With or without its
// length announced. The job it made.
IppJobPtr sendInSlices(IppRequestHandler &ipp, const QList<std::pair<IppJobPtr, std::optional<VirtualPrinterEntry>>> &intake,
                       const QByteArray &document, bool announced)
{
    // The attributes are the same for each call and a document follows them in the body, so
    // documents start at the same distance from the start of their buffers.
    const QByteArray body = IppCodec::encode(RequestBuilder(IppOp::printJob, 4).data(document));
    auto begun = ipp.begin("POST", "/ipp/print/4x6-normal");
    auto &exchange = std::get<0>(begun);
    if (announced)
        exchange->expect(body.size());
    for (qsizetype at = 0; at < body.size();) {
        // Takes the buffer out of the exchange, so that there is one owner while it is written to
        // and appending does not copy it.
        QByteArray into = exchange->takeBody();
        // What can be appended without a new allocation: the capacity without the free space at
        // the front and without what is already there.
        const qsizetype room = into.capacity() - into.data_ptr().freeSpaceAtBegin() - into.size();
        EXPECT_GT(room, 0);
        // At most 28 KiB, no more than the room, and no more than what is left of the body.
        const qsizetype slice = std::min<qsizetype>({28 * 1024, room, body.size() - at});
        // Staying within the room keeps the data in the same block of memory. The test that calls
        // this compares addresses, so a reallocation here would spoil it.
        into.append(body.constData() + at, slice);
        at += slice;
        // Goes back before the next slice is asked for, since the exchange has no body in the
        // meantime.
        EXPECT_TRUE(exchange->filled(std::move(into)));
    }
    const IppHttpReply reply = exchange->finish();
    EXPECT_EQ(IppCodec::decode(reply.body).operationOrStatus, IppStatus::ok);
    // The last job of the intake is the one made here, provided the caller's handler writes to
    // that same list.
    return intake.isEmpty() ? nullptr : intake.last().first;
}

} // namespace

TEST_F(IppRequestHandlerTest, DocumentsThatComeTogetherEachGetAKeptBufferOnlyWhenNothingHoldsIt)
{
    constexpr int together = IppRequestHandler::kKeptBodies;
    for (const bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "length announced" : "chunked");
        intake.clear();
        // A handler of its own for each round, so it starts without kept buffers, but it writes to
        // the fixture's list, which sendInSlices reads.
        IppRequestHandler handler(&registry, [this](IppJobPtr job, std::optional<VirtualPrinterEntry> entry) -> QCoro::Task<void> {
            intake.append({job, entry});
            co_return;
        });
        const qsizetype size = 2 * 1024 * 1024 + 123;
        // Uploads at once: each job still holds its document, so each gets a buffer of its own.
        std::vector<IppJobPtr> first;
        for (int i = 0; i < together; ++i) {
            // A different letter for each document, so that one written over another would be
            // noticed.
            first.push_back(sendInSlices(handler, intake, QByteArray(size, char('a' + i)), announced));
            ASSERT_TRUE(first.back());
        }
        // (Each request's attribute groups are the same length, so a document written into
        // an earlier one's buffer begins where that one began.)
        std::set<const char *> places;
        for (const IppJobPtr &job : first) {
            // Compared with a document made of its own first letter, which finds a mixture of two.
            EXPECT_EQ(job->documentData(), QByteArray(size, job->documentData().at(0)));
            places.insert(job->documentData().constData());
        }
        // All the jobs still hold their documents, so the addresses have to differ. The second
        // half relies on this full set.
        ASSERT_EQ(places.size(), size_t(together));
        // Clearing the lists would not be enough: the printer lists the jobs as well. Aborting
        // makes each job drop its document, and that frees the buffer.
        for (const IppJobPtr &job : first)
            job->abort();
        intake.clear();
        first.clear();
        // Once nothing holds them, as many again that come together are each written into one
        // of those buffers, no two into the same one.
        std::vector<IppJobPtr> second;
        for (int i = 0; i < together; ++i) {
            second.push_back(sendInSlices(handler, intake, QByteArray(size, char('k' + i)), announced));
            ASSERT_TRUE(second.back());
        }
        std::set<const char *> used;
        for (const IppJobPtr &job : second) {
            const QByteArray &document = job->documentData();
            EXPECT_EQ(document, QByteArray(size, document.at(0)));
            // The address tells the buffers apart: the same one as before means that a kept buffer
            // was used again.
            EXPECT_TRUE(places.contains(document.constData())) << "fresh memory while a kept buffer was free";
            used.insert(document.constData());
        }
        // As many different addresses as jobs, so no buffer was lent twice.
        EXPECT_EQ(used.size(), size_t(together));
        // While all of them are held, one more gets fresh memory and is intact.
        const IppJobPtr more = sendInSlices(handler, intake, QByteArray(size, 'z'), announced);
        ASSERT_TRUE(more);
        EXPECT_EQ(more->documentData(), QByteArray(size, 'z'));
        // The additional document must not be written over one that a job is still holding.
        for (const IppJobPtr &job : second)
            EXPECT_NE(job->documentData().constData(), more->documentData().constData());
        // Ends the round with the documents dropped and the list empty.
        for (const IppJobPtr &job : second)
            job->abort();
        more->abort();
        intake.clear();
    }
}

TEST(IppBodyBufferTest, KeepsAFewLargeBodiesLendsEachOnlyWhenFreeAndOnlyForAWhile)
{
    constexpr qsizetype large = IppBodyBuffer::kLentFrom;
    // Room for three bodies, and a quiet time of 50 ms that the last part of the test can wait
    // out.
    IppBodyBuffer bodies(3, std::chrono::milliseconds(50));
    // A small body is not worth keeping.
    bodies.remember(QByteArray(1000, 'x'));
    EXPECT_EQ(bodies.kept(), 0);

    // Three documents still held by their jobs; the first begins after its attribute groups.
    std::vector<QByteArray> held{QByteArray(large + 300, 'a'), QByteArray(large, 'b'), QByteArray(large, 'c')};
    // The start of the block, noted before the front is cut off.
    const char *firstBlock = held[0].constData();
    // Qt 6 removes bytes at the front by moving the start forward, so the 300 bytes stay part of
    // the block as free space. That is how a document behind its attribute groups looks.
    held[0].remove(0, 300);
    // QByteArray copies share their data, so remembering one makes no second copy, and the buffer
    // counts as held as long as the list has it.
    for (const QByteArray &document : held)
        bodies.remember(document);
    EXPECT_EQ(bodies.kept(), 3);
    // Even the smallest request gets nothing while the documents are in use, since writing into a
    // buffer would change a job's document.
    EXPECT_TRUE(bodies.lend(0).isNull());

    // The first job lets go: that buffer is lent, empty and from its very start, not for more
    // than its room, and no other with it.
    held[0] = QByteArray();
    // The block holds the 300 bytes in front and the document: large + 300. One byte more does not
    // fit, and the refusal leaves the buffer in the store.
    EXPECT_TRUE(bodies.lend(large + 301).isNull());
    QByteArray lent = bodies.lend(large);
    ASSERT_FALSE(lent.isNull());
    EXPECT_TRUE(lent.isEmpty());
    // The start of the block and not that of the document, so the 300 bytes in front can be used
    // again.
    EXPECT_EQ(lent.constData(), firstBlock);
    EXPECT_GE(lent.capacity(), large + 300);
    EXPECT_TRUE(bodies.lend(0).isNull());
    // A lent buffer leaves the store until it is remembered again, so it cannot be lent twice.
    EXPECT_EQ(bodies.kept(), 2);

    // Back with a new document, and a fourth beyond the three: the one remembered longest
    // ago ("b") makes room.
    lent.append(QByteArray(large, 'd'));
    // Comes in behind "b" and "c", because the age counts from the last time a buffer was
    // remembered.
    bodies.remember(lent);
    held.push_back(QByteArray(large, 'e'));
    bodies.remember(held.back());
    EXPECT_EQ(bodies.kept(), 3);
    // Noted before the list lets go of it. The address is only compared afterwards, not read.
    const char *dropped = held[1].constData();
    held.clear();
    // The test's own share in the buffer has to go too, or the store would regard it as still
    // held.
    lent = QByteArray();
    std::set<const char *> lentNow;
    for (int i = 0; i < 3; ++i) {
        // Lending takes a buffer out of the store, so three calls have to bring three different
        // ones.
        const QByteArray again = bodies.lend(large);
        ASSERT_FALSE(again.isNull());
        lentNow.insert(again.constData());
    }
    EXPECT_EQ(lentNow.size(), 3u);
    // "b" was dropped when the fourth body came, so none of the three lent buffers is its block.
    EXPECT_FALSE(lentNow.contains(dropped));

    // Let go after a quiet while: an idle station holds no body.
    bodies.remember(QByteArray(large, 'y'));
    bodies.remember(QByteArray(large, 'z'));
    EXPECT_EQ(bodies.kept(), 2);
    // Nothing is called on the store apart from the count: it lets go by itself once the quiet
    // time is over.
    EXPECT_TRUE(waitUntil([&] { return bodies.kept() == 0; }));
}
