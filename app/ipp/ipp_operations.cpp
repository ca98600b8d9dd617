/*
 * Answers IPP requests to an emulated printer. handlerFor picks the handler for an operation-id
 * and run calls it, turning a thrown IppRequestError into an error reply; the handlers read the
 * operation group, check it, act on the printer's jobs and build their reply with response. A
 * document comes with Print-Job, or with Send-Document for a job that Create-Job left pending;
 * either way it is checked first, then the job is marked processing and given to jobReady before
 * the reply is built. For Get-Printer-Attributes, encodedPrinterAttributes keeps encoded replies
 * in the printer and rewrites only the bytes that change.
 */
#include "ipp/ipp_operations.h"

#include "ipp/decodable_documents.h"
#include "ipp/gzip_inflate.h"
#include "ipp/ipp_clock.h"
#include "ipp/ipp_codec.h"
#include "ipp/urf_decoder.h"
#include "platform/log.h"
#include "platform/log_detail.h"

#include <algorithm>
#include <array>
#include <limits>

namespace halvex {
namespace {

// The keyword that asks for the whole set of attributes. It is also the default list when a
// request for job or printer attributes names none.
const QString kAll = QStringLiteral("all");

// Text form of a value for the diagnostic dump of Send-Document.
QString valueText(const IppValue &value)
{
    // std::visit needs an overload for each type the IppValue variant can hold, so a type added
    // there needs one here before this compiles.
    struct Visitor {
        QString operator()(const QString &s) const { return s; }
        QString operator()(qint32 i) const { return QString::number(i); }
        QString operator()(bool b) const { return b ? QStringLiteral("true") : QStringLiteral("false"); }
        QString operator()(const QDateTime &d) const { return d.toString(Qt::ISODateWithMs); }
        QString operator()(const IppResolution &r) const
        {
            return QStringLiteral("{crossFeed: %1, feedDirection: %2, unit: %3}")
                .arg(r.crossFeed)
                .arg(r.feedDirection)
                .arg(r.unit);
        }
        QString operator()(const IppRange &r) const
        {
            return QStringLiteral("{lower: %1, upper: %2}").arg(r.lower).arg(r.upper);
        }
        QString operator()(const IppLangString &l) const
        {
            // Both texts go into one arg() call, which fills the places in a single pass: a "%2"
            // inside the language or the value is not taken for a placeholder. Chained calls would
            // replace it.
            return QStringLiteral("{lang: %1, value: %2}").arg(l.lang, l.value);
        }
        QString operator()(const IppCollection &c) const
        {
            return QStringLiteral("{collection of %1}").arg(c.members.size());
        }
    };
    return std::visit(Visitor{}, value);
}

// The requested-attributes of the operation group, or none.
std::optional<QStringList> requestedAttributes(const IppMessage &request)
{
    // An absent attribute stays distinct from a given list, so each operation can choose its own
    // default: "all" for job and printer attributes, job-uri and job-id for Get-Jobs.
    return IppRequest::texts(IppRequest::operationAttributes(request), QStringLiteral("requested-attributes"));
}

// For each requested name not among the returned attributes, an "unsupported" placeholder.
QList<IppAttribute> unsupportedAttributes(const QList<IppAttribute> &returned, const QStringList &requested)
{
    QList<IppAttribute> out;
    // "all" anywhere in the list ends the comparison, even if names the printer does not know
    // stand beside it.
    if (requested.contains(kAll))
        return out;
    // With job-id and "foo" requested and only job-id returned, the result is one placeholder
    // named "foo". A missing name that was requested twice is listed twice.
    for (const auto &name : requested) {
        const bool found = std::any_of(returned.begin(), returned.end(),
                                       [&](const IppAttribute &a) { return a.name == name; });
        if (!found)
            out.append(IppAttribute::of(name, IppTag::unsupported, QStringLiteral("unsupported")));
    }
    return out;
}

// Finds the job by job-id alone. Without that attribute the result is null, which the callers
// answer with notFound, so they must test it before use.
IppJobPtr jobFromRequest(const IppPrinter &printer, const IppMessage &request)
{
    const auto id = IppRequest::integer(IppRequest::operationAttributes(request), QStringLiteral("job-id"));
    return id ? printer.getJob(*id) : nullptr;
}

// Reads the job at the moment of the call. The handlers therefore build it last, after
// markProcessing and jobReady, so that job-state in the reply is the state the job has by then.
IppAttributeGroup jobSummaryGroup(const IppJob &job)
{
    return IppAttributeGroup{IppGroupTag::job,
                             job.attributes({QStringLiteral("job-uri"), QStringLiteral("job-id"),
                                             QStringLiteral("job-state")})};
}

// Refuses a compression the intake cannot undo: it inflates gzip and nothing else.
void checkCompression(const std::optional<QString> &compression)
{
    // An absent or empty value counts as no compression. The comparison is exact: "deflate" is
    // refused, and so is "GZIP".
    if (!compression || compression->isEmpty() || *compression == QStringLiteral("none")
        || *compression == QStringLiteral("gzip"))
        return;
    // The third argument names the attribute at fault; run copies it into an unsupported group of
    // the reply.
    throw IppRequestError(IppStatus::compressionNotSupported,
                          QStringLiteral("compression %1 not supported").arg(*compression),
                          QStringLiteral("compression"));
}

// A format name the operations refuse: anything but pictures and octet streams, and, when no
// bytes come with the request (Validate-Job, Create-Job), a picture type the station does not
// decode by name (say "image/heic"). With bytes such a type is judged by them (checkDocument).
void checkFormatName(const std::optional<QString> &format, bool bytesFollow)
{
    // Two tests in one: "text/plain" fails the first whether bytes follow or not, while an unknown
    // picture type fails only the second, and only without bytes. An absent or empty format passes
    // both.
    if (!IppOperations::isAcceptedFormat(format)
        || (!bytesFollow && format && format->startsWith(QStringLiteral("image/")) && !isDecodableImageType(*format)))
        throw IppRequestError(IppStatus::documentFormatNotSupported,
                              QStringLiteral("document format %1 not supported").arg(format.value_or(QString())),
                              QStringLiteral("document-format"));
}

// The first bytes of the document as the intake will see them: inflated when gzipped.
QByteArray leadingBytes(const QByteArray &data, qsizetype wanted)
{
    // The bytes decide, not the compression attribute: gzipped data sent without that attribute is
    // inflated all the same. Plain data shorter than wanted is returned whole.
    if (!looksGzipped(data))
        return data.left(wanted);
    try {
        return inflateGzipPrefix(data, wanted);
    } catch (const GzipError &) {
        // Translated because run catches IppRequestError only; a GzipError would pass through it
        // and leave the client without a reply.
        throw IppRequestError(IppStatus::compressionError, QStringLiteral("gzip data cannot be inflated"));
    }
}

// Refuses a document the intake could not print, before a job is made or fed:
// compressions other than gzip, formats other than images and octet streams, an octet stream
// or an unknown picture type whose first bytes are no picture the station decodes, and URF
// pages that cannot be decoded.
void checkDocument(const std::optional<QString> &format, const std::optional<QString> &compression,
                   const QByteArray &data)
{
    // The attributes are checked before the data, so a refused compression or format name costs no
    // inflating.
    checkCompression(compression);
    checkFormatName(format, true);
    if (format == QStringLiteral("image/urf")) {
        // An empty text from refusal means the header is acceptable; any other text is the reason
        // and goes into the error message. Only the header bytes are inflated for this.
        const QString problem = UrfDecoder::refusal(leadingBytes(data, UrfDecoder::kHeaderBytes));
        if (!problem.isEmpty())
            throw IppRequestError(IppStatus::documentFormatError, QStringLiteral("URF document refused: ") + problem);
        return;
    }
    // A job without a format has the printers' default, "image/jpeg"; a type the reader
    // decodes by name goes on to the intake as it is. An octet stream, or a picture type the
    // station does not know by name ("image/heic"), is what its first bytes show.
    if (!format || format->isEmpty() || isDecodableImageType(*format))
        return;
    // Reached with a non-empty format only, so *format is valid below. For an octet stream the
    // error names no attribute, since that format is itself supported and only the content is
    // wrong; for "image/heic" it names document-format, and the reply gains an unsupported group.
    if (!beginsAsDecodablePicture(leadingBytes(data, kPictureMarkBytes)))
        throw IppRequestError(IppStatus::documentFormatNotSupported,
                              QStringLiteral("the document is no picture the station decodes (format %1)").arg(*format),
                              *format == QStringLiteral("application/octet-stream") ? QString()
                                                                                   : QStringLiteral("document-format"));
}

// The operations on offer; an operation-id not listed here gets null from handlerFor. The size is
// written out and must grow with the list: a size larger than the list would compile and leave
// entries with id 0 and a null handler.
constexpr std::array<std::pair<int, IppOperations::Handler>, 8> kHandlers{{
    {IppOp::printJob, &IppOperations::printJob},
    {IppOp::validateJob, &IppOperations::validateJob},
    {IppOp::createJob, &IppOperations::createJob},
    {IppOp::sendDocument, &IppOperations::sendDocument},
    {IppOp::cancelJob, &IppOperations::cancelJob},
    {IppOp::getJobAttributes, &IppOperations::getJobAttributes},
    {IppOp::getJobs, &IppOperations::getJobs},
    {IppOp::getPrinterAttributes, &IppOperations::getPrinterAttributes},
}};

} // namespace

IppAttributeGroup IppOperations::operationAttributesGroup(const QString &statusMessage)
{
    // IPP wants attributes-charset first and attributes-natural-language second in the operation
    // group of a message, so new attributes belong after these two.
    return IppAttributeGroup{
        IppGroupTag::operation,
        {
            IppAttribute::of(QStringLiteral("attributes-charset"), IppTag::charset, QStringLiteral("utf-8")),
            IppAttribute::of(QStringLiteral("attributes-natural-language"), IppTag::naturalLanguage,
                             QStringLiteral("en-us")),
            IppAttribute::of(QStringLiteral("status-message"), IppTag::textWithLanguage,
                             IppLangString{QStringLiteral("en-us"), statusMessage}),
        }};
}

// Starts each reply with the operation group and appends the given groups in their order. The
// version is 1.1 whatever the request said, and the request id is copied so that the client can
// match the reply to its request.
IppMessage IppOperations::response(const IppMessage &request, int status, QList<IppAttributeGroup> groups)
{
    IppMessage reply;
    reply.versionMajor = 1;
    reply.versionMinor = 1;
    // One field serves both directions: the operation-id in a request, the status code in a reply.
    reply.operationOrStatus = status;
    reply.requestId = request.requestId;
    reply.groups.reserve(groups.size() + 1);
    reply.groups.append(operationAttributesGroup(ippStatusName(status)));
    reply.groups.append(std::move(groups));
    return reply;
}

IppMessage IppOperations::errorResponse(const IppMessage &request, int status)
{
    log::debug(QStringLiteral("[IppOperations] Error: ") + ippStatusName(status));
    return response(request, status);
}

// Judges the name only, with exact comparison. An absent or empty format is accepted, as
// checkDocument lets it through too; a picture type unknown to the station also passes here and is
// judged later by checkFormatName or checkDocument.
bool IppOperations::isAcceptedFormat(const std::optional<QString> &format)
{
    if (!format || format->isEmpty())
        return true;
    if (*format == QStringLiteral("application/pdf"))
        return false;
    return format->startsWith(QStringLiteral("image/")) || *format == QStringLiteral("application/octet-stream");
}

// The caller must test the result for null before giving it to run, which calls through the
// pointer unchecked.
IppOperations::Handler IppOperations::handlerFor(int operationId)
{
    for (const auto &[id, handler] : kHandlers)
        if (id == operationId)
            return handler;
    return nullptr;
}

IppMessage IppOperations::run(Handler handler, IppPrinter &printer, const IppMessage &request,
                              const JobReady &jobReady, const QString &clientAddress)
{
    // Lets the handlers and their helpers refuse a request from any depth by throwing. Exceptions
    // of other types are not caught here and reach the caller.
    try {
        return handler(printer, request, jobReady, clientAddress);
    } catch (const IppRequestError &e) {
        log::debug(QStringLiteral("[IppOperations] Refused: ") + QString::fromStdString(e.what()));
        IppMessage reply = errorResponse(request, e.status());
        // The group goes after the operation group that errorResponse has already placed. Errors
        // without an attribute name, such as that for an octet stream that is no picture, get no
        // such group.
        if (!e.unsupportedAttribute().isEmpty())
            reply.groups.append(IppAttributeGroup{
                IppGroupTag::unsupported,
                {IppAttribute::of(e.unsupportedAttribute(), IppTag::unsupported, QStringLiteral("unsupported"))}});
        return reply;
    }
}

IppMessage IppOperations::printJob(IppPrinter &printer, const IppMessage &request, const JobReady &jobReady, const QString &clientAddress)
{
    // Tested before the checks below, because they take *request.data, which must not be read when
    // no data came.
    if (!request.data || request.data->isEmpty())
        return errorResponse(request, IppStatus::badRequest);
    const auto *operation = IppRequest::operationAttributes(request);
    // Throws on a refused document, and so must stand before createJob: nothing then has to be
    // undone, unlike in sendDocument, where the job exists already and is aborted.
    checkDocument(IppRequest::text(operation, QStringLiteral("document-format")),
                  IppRequest::text(operation, QStringLiteral("compression")), *request.data);
    IppJobPtr job = printer.createJob(*request.data, request, clientAddress);
    // Marked before jobReady, so the receiver gets a job that already counts as processing, and a
    // Send-Document naming its id is turned away.
    job->markProcessing();
    if (jobReady)
        jobReady(job);
    return response(request, IppStatus::ok, {jobSummaryGroup(*job)});
}

IppMessage IppOperations::validateJob(IppPrinter &, const IppMessage &request, const JobReady &, const QString &)
{
    const auto format = IppRequest::text(IppRequest::operationAttributes(request), QStringLiteral("document-format"));
    // Format before compression, the reverse of createJob: a request with both wrong is answered
    // here with documentFormatNotSupported and there with compressionNotSupported.
    checkFormatName(format, false);
    checkCompression(IppRequest::text(IppRequest::operationAttributes(request), QStringLiteral("compression")));
    return response(request);
}

IppMessage IppOperations::createJob(IppPrinter &printer, const IppMessage &request, const JobReady &, const QString &clientAddress)
{
    const auto format = IppRequest::text(IppRequest::operationAttributes(request), QStringLiteral("document-format"));
    checkCompression(IppRequest::text(IppRequest::operationAttributes(request), QStringLiteral("compression")));
    checkFormatName(format, false);
    // The job starts with empty data and is neither marked processing nor given to jobReady. Both
    // wait for sendDocument, which takes a document only while the job is pending.
    IppJobPtr job = printer.createJob(QByteArray(), request, clientAddress);
    if (log::detailWanted())
        log::detail(QStringLiteral("[IppOperations] Create-Job: job #%1 created (awaiting document)").arg(job->id()));
    return response(request, IppStatus::ok, {jobSummaryGroup(*job)});
}

IppMessage IppOperations::sendDocument(IppPrinter &printer, const IppMessage &request, const JobReady &jobReady, const QString &)
{
    if (log::detailWanted())
        log::detail(QStringLiteral("[IppOperations] Send-Document: looking up job from request..."));
    const auto *operation = IppRequest::operationAttributes(request);
    // The steps run from job to document: unknown job, wrong state, no data, then refused content.
    // Only the last ends the job; a request without data leaves it pending, so the client can send
    // the document again.
    IppJobPtr job = jobFromRequest(printer, request);
    if (!job) {
        log::debug(QStringLiteral("[IppOperations] Send-Document: job NOT FOUND! Dumping op attrs:"));
        if (operation) {
            for (const auto &a : *operation) {
                QStringList values;
                for (const auto &v : a.values)
                    values << valueText(v);
                // Name and values go in together, so percent signs sent by the client are not
                // filled in as placeholders.
                log::debug(QStringLiteral("  %1 = [%2]").arg(a.name, values.join(QStringLiteral(", "))));
            }
        }
        QStringList ids;
        for (const auto &j : printer.jobs())
            ids << QString::number(j->id());
        log::debug(QStringLiteral("  Available jobs: [%1]").arg(ids.join(QStringLiteral(", "))));
        return errorResponse(request, IppStatus::notFound);
    }

    // A job has one document: once it came (or the job ended) another would print twice or
    // bring a cancelled job back to life.
    if (job->state() != IppJobState::pending) {
        log::debug(QStringLiteral("[IppOperations] Send-Document: job #%1 is not waiting for a document (state %2)")
                       .arg(job->id())
                       .arg(job->state()));
        return errorResponse(request, IppStatus::notPossible);
    }

    if (!request.data || request.data->isEmpty()) {
        log::debug(QStringLiteral("[IppOperations] Send-Document: job #%1 has NO document data").arg(job->id()));
        return errorResponse(request, IppStatus::badRequest);
    }

    const auto format = IppRequest::text(operation, QStringLiteral("document-format"));
    const auto lastDocument = IppRequest::boolean(operation, QStringLiteral("last-document"));
    // What this message says outweighs what the job was created with. After a Create-Job with
    // "image/jpeg", a Send-Document with "application/octet-stream" has its first bytes examined;
    // one without a format is checked as "image/jpeg". Compression is chosen in the same way.
    const std::optional<QString> effectiveFormat = format ? format : job->documentFormat();
    try {
        const auto compression = IppRequest::text(operation, QStringLiteral("compression"));
        checkDocument(effectiveFormat, compression ? compression : job->compression(), *request.data);
    } catch (const IppRequestError &) {
        // The job's one document is unprintable: the job ends here.
        job->abort();
        // Rethrown so that run still builds the error reply; the catch is there only to end the
        // job.
        throw;
    }
    // Stored only after the check has passed. Without a format in this message the one the job
    // already has stands.
    if (format)
        job->setDocumentFormat(format);
    // True only when the attribute was sent and is false; an absent last-document does not equal
    // false. Either way the job goes on with this one document.
    if (lastDocument == false)
        log::debug(QStringLiteral(
            "[IppOperations] Send-Document: last-document=false not supported, processing single document"));
    // Data first, then the state, then jobReady: the receiver must find the format, the bytes and
    // the processing state in place.
    job->setDocumentData(*request.data);
    job->markProcessing();
    if (log::detailWanted())
        log::detail(QStringLiteral("[IppOperations] Send-Document: job #%1 received %2 bytes, format: %3")
                        .arg(job->id())
                        .arg(job->documentData().size())
                        .arg(job->documentFormat().value_or(QStringLiteral("null"))));
    if (jobReady)
        jobReady(job);
    return response(request, IppStatus::ok, {jobSummaryGroup(*job)});
}

IppMessage IppOperations::cancelJob(IppPrinter &printer, const IppMessage &request, const JobReady &, const QString &clientAddress)
{
    IppJobPtr job = jobFromRequest(printer, request);
    if (!job)
        return errorResponse(request, IppStatus::notFound);
    // The state is tested before the owner, so a job that has already ended is answered with
    // notPossible whoever asks, and forbidden is left for jobs that could still be cancelled.
    const int state = job->state();
    if (state != IppJobState::pending && state != IppJobState::pendingHeld && state != IppJobState::processing
        && state != IppJobState::processingStopped)
        return errorResponse(request, IppStatus::notPossible);
    // Job ids are small rising numbers: anyone on the network could name every job. Only the
    // client that sent the job may take it back.
    const auto userName = IppRequest::name(IppRequest::operationAttributes(request), QStringLiteral("requesting-user-name"));
    if (!job->isOwnedBy(clientAddress, userName)) {
        log::debug(QStringLiteral("[IppOperations] Cancel-Job: job #%1 is not %2's at %3")
                       .arg(job->id())
                       .arg(userName.value_or(QStringLiteral("unknown")), clientAddress));
        return errorResponse(request, IppStatus::forbidden);
    }
    job->cancel();
    return response(request);
}

IppMessage IppOperations::getJobAttributes(IppPrinter &printer, const IppMessage &request, const JobReady &, const QString &)
{
    IppJobPtr job = jobFromRequest(printer, request);
    if (!job)
        return errorResponse(request, IppStatus::notFound);
    const QStringList requested = requestedAttributes(request).value_or(QStringList{kAll});
    QList<IppAttribute> attributes = job->attributes(requested);
    QList<IppAttributeGroup> groups;
    // Must be computed before the attributes are moved into their group below; from an emptied
    // list each requested name would seem unsupported.
    QList<IppAttribute> unsupported = unsupportedAttributes(attributes, requested);
    if (!unsupported.isEmpty())
        groups.append(IppAttributeGroup{IppGroupTag::unsupported, std::move(unsupported)});
    groups.append(IppAttributeGroup{IppGroupTag::job, std::move(attributes)});
    return response(request, IppStatus::ok, std::move(groups));
}

IppMessage IppOperations::getJobs(IppPrinter &printer, const IppMessage &request, const JobReady &, const QString &)
{
    const auto *operation = IppRequest::operationAttributes(request);
    // Without a limit the largest qint32 stands in, so the cut further down does nothing. A limit
    // of 0 is allowed and gives a successful reply without job groups.
    const qint32 limit =
        IppRequest::integer(operation, QStringLiteral("limit")).value_or(std::numeric_limits<qint32>::max());
    if (limit < 0)
        throw IppRequestError(IppStatus::badRequest, QStringLiteral("limit must not be negative"));

    const auto whichJobs = IppRequest::text(operation, QStringLiteral("which-jobs"));
    // Without which-jobs each job is taken. std::function is needed because the lambdas assigned
    // below have different types.
    std::function<bool(int)> selected = [](int) { return true; };
    if (whichJobs == QStringLiteral("completed")) {
        selected = [](int s) {
            return s == IppJobState::canceled || s == IppJobState::aborted || s == IppJobState::completed;
        };
    } else if (whichJobs == QStringLiteral("not-completed")) {
        // Relies on the order of the state numbers: IPP gives the unfinished states 3 (pending) to
        // 6 (processing-stopped), and the ended ones 7 to 9.
        selected = [](int s) { return s >= IppJobState::pending && s <= IppJobState::processingStopped; };
    } else if (whichJobs) {
        // Any other value is refused, an empty one included, since only an absent attribute means
        // no filter. The reply is built here rather than thrown, as its status comes with an
        // unsupported group.
        return response(request, IppStatus::attributesOrValuesNotSupported,
                        {IppAttributeGroup{IppGroupTag::unsupported,
                                           {IppAttribute::of(QStringLiteral("which-jobs"), IppTag::unsupported,
                                                             QStringLiteral("unsupported"))}}});
    }

    QList<IppJobPtr> jobs;
    for (const auto &job : printer.jobs())
        if (selected(job->state()))
            jobs.append(job);
    // Jobs with a completion time come first, and within each half the highest id leads. With jobs
    // 1 and 3 completed and 2 pending the order is 3, 1, 2.
    std::stable_sort(jobs.begin(), jobs.end(), [](const IppJobPtr &a, const IppJobPtr &b) {
        const bool ac = a->completedAt().has_value();
        const bool bc = b->completedAt().has_value();
        if (ac != bc)
            return ac;
        return a->id() > b->id();
    });
    // The cut must follow the sort, or it would drop the wrong jobs: a limit of 2 leaves 3 and 1
    // in the example above. The comparison keeps resize from lengthening the list with null
    // pointers.
    if (limit < jobs.size())
        jobs.resize(limit);

    const QStringList requested =
        requestedAttributes(request).value_or(QStringList{QStringLiteral("job-uri"), QStringLiteral("job-id")});
    QList<IppAttributeGroup> groups;
    groups.reserve(jobs.size());
    for (const auto &job : jobs)
        groups.append(IppAttributeGroup{IppGroupTag::job, job->attributes(requested)});
    return response(request, IppStatus::ok, std::move(groups));
}

IppMessage IppOperations::getPrinterAttributes(IppPrinter &printer, const IppMessage &request,
                                               const JobReady &, const QString &)
{
    const QStringList requested = requestedAttributes(request).value_or(QStringList{kAll});
    // encodedPrinterAttributes keeps the encoded form of this result. A value that changes between
    // requests therefore also needs rewriting there, or a kept answer will show the old one.
    QList<IppAttribute> attributes = printer.attributes(requested);
    QList<IppAttributeGroup> groups;
    QList<IppAttribute> unsupported = unsupportedAttributes(attributes, requested);
    if (!unsupported.isEmpty())
        groups.append(IppAttributeGroup{IppGroupTag::unsupported, std::move(unsupported)});
    groups.append(IppAttributeGroup{IppGroupTag::printer, std::move(attributes)});
    return response(request, IppStatus::ok, std::move(groups));
}

namespace {

// Where the first value of the named attribute stands in an encoded message (after its tag,
// name and value length), or -1.
qsizetype valueOffset(const QByteArray &encoded, QLatin1String name)
{
    // Searches for the name behind its two-byte length, as IPP encodes it, so a longer name that
    // merely ends in the same letters does not match. The search starts at 8, past the version,
    // status and request id. For "queued-job-count" the needle is 2 + 16 bytes; found at 100, it
    // puts the value at 100 + 18 + 2 = 120.
    QByteArray needle;
    needle.append(char(name.size() >> 8)).append(char(name.size() & 0xff)).append(name.data(), name.size());
    const qsizetype at = encoded.indexOf(needle, 8);
    return at < 0 ? -1 : at + needle.size() + 2;
}

constexpr QLatin1String kQueuedJobCount("queued-job-count");
constexpr QLatin1String kUpTime("printer-up-time");
constexpr QLatin1String kCurrentTime("printer-current-time");

// Writes four bytes in network order over existing ones: 258 becomes 00 00 01 02. The array must
// already reach to at + 3. The unsigned copy keeps the shifts well defined for negative values.
void putInt32(QByteArray &bytes, qsizetype at, qint32 value)
{
    const auto u = quint32(value);
    bytes[at] = char(u >> 24);
    bytes[at + 1] = char(u >> 16);
    bytes[at + 2] = char(u >> 8);
    bytes[at + 3] = char(u);
}

} // namespace

QByteArray IppOperations::encodedPrinterAttributes(IppPrinter &printer, const IppMessage &request)
{
    // Read before the lookup, because the list is the key. If reading it throws, the handler run
    // in the catch block reads the same attribute, throws again, and run makes the error reply;
    // nothing is kept.
    QStringList requested;
    try {
        requested = requestedAttributes(request).value_or(QStringList{kAll});
    } catch (const IppRequestError &) {
        // Refused as a full answer would be.
        return IppCodec::encode(run(&getPrinterAttributes, printer, request, {}));
    }
    auto &answers = printer.encodedAnswers();
    // The key is the list as sent, order included: the same names in another order make a second
    // entry.
    auto it = answers.find(requested);
    if (it == answers.end()) {
        // A client asks for one or two lists over and over; a peer that keeps inventing new
        // ones only costs the building of each.
        if (answers.size() >= 16)
            answers.clear();
        IppPrinter::EncodedAnswer answer;
        // Called without run, since the requested list has already been read without error above.
        // The offsets below belong to exactly these bytes and are kept with them; an attribute not
        // in the answer gives -1 and is skipped when patching.
        answer.bytes = IppCodec::encode(getPrinterAttributes(printer, request));
        // A name the printer reports is never among the unsupported ones: its first
        // occurrence is the attribute itself.
        answer.queuedJobCountAt = valueOffset(answer.bytes, kQueuedJobCount);
        answer.upTimeAt = valueOffset(answer.bytes, kUpTime);
        answer.currentTimeAt = valueOffset(answer.bytes, kCurrentTime);
        // The iterator has to be taken anew: it was the end iterator, and clear() may have
        // invalidated it.
        it = answers.insert(requested, std::move(answer));
    }
    // A shared copy that detaches at the first write, so the kept bytes stay as they were built.
    // The request id is rewritten each time, as the kept one belongs to the request that filled
    // the entry.
    QByteArray bytes = it->bytes;
    putInt32(bytes, 4, request.requestId);
    if (it->queuedJobCountAt >= 0)
        putInt32(bytes, it->queuedJobCountAt, printer.queuedJobCount());
    if (it->upTimeAt >= 0 || it->currentTimeAt >= 0) {
        // The clock values, encoded by the codec as in a full answer, from one reading.
        const QDateTime now = ippLocalNow();
        // Whole seconds since the start, rounded down: 90500 ms gives 90.
        if (it->upTimeAt >= 0)
            putInt32(bytes, it->upTimeAt, qint32(printer.startTime().msecsTo(now) / 1000));
        if (it->currentTimeAt >= 0) {
            // A message with this one attribute lets the codec produce the date bytes, so their
            // layout is not repeated here. Its value is then found by the same search as in the
            // full answer.
            IppMessage clock;
            clock.groups.append(IppAttributeGroup{IppGroupTag::printer, {IppAttribute::of(kCurrentTime, IppTag::dateTime, now)}});
            const QByteArray encoded = IppCodec::encode(clock);
            const qsizetype from = valueOffset(encoded, kCurrentTime);
            // An IPP dateTime value is always 11 octets, so the new one fits exactly over the old
            // and no later offset moves.
            std::copy(encoded.begin() + from, encoded.begin() + from + 11, bytes.begin() + it->currentTimeAt);
        }
    }
    return bytes;
}

} // namespace halvex
