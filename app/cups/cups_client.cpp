/*
 * Lists CUPS queues, reads a queue's media, options and resolution, asks after jobs and submits
 * files to print. The public coroutines pack their arguments by value into a work function, which
 * callCups or runCallOn runs on the pool; the helpers in the unnamed namespaces make the libcups
 * calls there and hand back plain structs. A print job goes out whole through submitFile, or in
 * two steps: sendAhead sends all but its end, and printFile with the same arguments completes it.
 * The two steps share a count of open jobs and a flag that stops sending ahead after a failure.
 */
#include "cups/cups_client.h"

#include "cups/cups_call.h"
#include "cups/cups_errors.h"
#include "cups/cups_queues.h"
#include "cups/cups_strings.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

#include <QByteArray>
#include <QFile>

#include <cups/cups.h>
#include <cups/ppd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <string>

namespace halvex::cups {
namespace {

// Frees what a PPD-reading call obtained, in every way out of the call (a failure too).
struct PpdSession {
    // Borrowed from the call that runs the work; the session never closes it.
    http_t *http;
    QByteArray path;  // the temporary PPD copy that cupsGetPPD2 left behind
    ppd_file_t *ppd = nullptr;
    cups_dest_t *dest = nullptr;
    cups_dinfo_t *info = nullptr;

    explicit PpdSession(http_t *connection)
        : http(connection)
    {
    }
    PpdSession(const PpdSession &) = delete;
    PpdSession &operator=(const PpdSession &) = delete;
    // The info goes before the destination it was made from, and the PPD is closed before its file
    // is removed. The destination is freed as an array of one.
    ~PpdSession()
    {
        if (info)
            cupsFreeDestInfo(info);
        if (dest)
            cupsFreeDests(1, dest);
        if (ppd)
            ppdClose(ppd);
        if (!path.isEmpty())
            QFile::remove(QString::fromLocal8Bit(path));
    }

    // Fetches and opens the destination's PPD; false when there is none or it cannot be opened.
    bool open(const QString &printerName)
    {
        {
            HeapAllocated name = toNativeChar(printerName);
            const char *temp = cupsGetPPD2(http, name.pointer());
            if (!temp)
                return false;
            // Copied at once, because libcups answers a pointer into a buffer of its own that a
            // later call overwrites. It is also stored before the file is opened, so the temporary
            // copy is removed even when ppdOpenFile fails.
            path = QByteArray(temp);
        }
        ppd = ppdOpenFile(path.constData());
        return ppd != nullptr;
    }
};

std::vector<Destination> toDestinations(const std::vector<QueueEntry> &queues)
{
    std::vector<Destination> result;
    result.reserve(queues.size());
    for (const QueueEntry &queue : queues) {
        Destination d;
        d.state = queue.state;
        d.stateReasons = queue.stateReasons;
        d.instance = queue.instance;
        d.name = queue.name;
        d.isDefault = queue.isDefault;
        result.push_back(std::move(d));
    }
    return result;
}

// No value in queues means that the listing failed, which is different from an empty list.
struct Listing {
    std::optional<std::vector<QueueEntry>> queues;
    QString error;
};

// Takes the sizes from the queue's PPD and adds the media names that CUPS itself uses for them.
// Without a PPD the list is empty; without destination details the sizes still come back, under
// their PPD names.
std::vector<DestinationMediaSize> readMedia(http_t *http, const QString &printerName)
{
    PpdSession session(http);
    if (!session.open(printerName))
        return {};
    ppd_file_t *ppd = session.ppd;
    // Has to run before the choice texts are read below, since it replaces them with those of the
    // user's language where the PPD has them.
    ppdLocalize(ppd);

    HeapAllocated pageSizeName = toNativeChar(QStringLiteral("PageSize"));
    // The sizes array has names and measures only; the readable text of a size is in the PageSize
    // choice of the same name.
    ppd_option_t *pageSize = ppdFindOption(ppd, pageSizeName.pointer());
    session.dest = fetchDest(http, printerName);
    if (session.dest)
        session.info = cupsCopyDestInfo(http, session.dest);

    std::vector<DestinationMediaSize> sizes;
    for (int i = 0; i < ppd->num_sizes; ++i) {
        const ppd_size_t &entry = ppd->sizes[i];
        // Drops entries without a width or a length, so every size in the result has both.
        if (entry.width == 0 || entry.length == 0)
            continue;
        DestinationMediaSize size;
        size.ppdName = arrayToText(entry.name);
        const ppd_choice_t *choice = pageSize ? ppdFindChoice(pageSize, entry.name) : nullptr;
        size.displayName = choice ? arrayToText(choice->text) : size.ppdName;
        size.mediaName = size.ppdName;
        // Goes from the PPD name to the standard PWG name (A4 becomes iso_a4_210x297mm) and asks
        // the destination for its medium of that name. If any step finds nothing, mediaName stays
        // the PPD name set above.
        if (const pwg_media_t *media = pwgMediaForPPD(entry.name); media && session.dest && session.info) {
            cups_size_t record{};
            if (cupsGetDestMediaByName(http, session.dest, session.info, media->pwg, 0, &record))
                size.mediaName = arrayToText(record.media);
        }
        // All six are in points (1/72 inch). The last four are positions of the printable area's
        // edges from the sheet's lower left corner, not margin widths: on a 595 x 842 sheet with
        // 18-point margins, left and bottom are 18, right is 577 and top is 824.
        size.width = entry.width;
        size.height = entry.length;
        size.top = entry.top;
        size.bottom = entry.bottom;
        size.left = entry.left;
        size.right = entry.right;
        sizes.push_back(std::move(size));
    }
    return sizes;
}

// Walks the PPD's options across all its groups and copies each with its choices, so nothing in
// the result points into the PPD, which is closed on return.
std::vector<DestinationOption> readOptions(http_t *http, const QString &printerName)
{
    PpdSession session(http);
    if (!session.open(printerName))
        return {};
    ppd_file_t *ppd = session.ppd;
    // Sets the marked flags that the loop reads; without it no option would get a default choice.
    ppdMarkDefaults(ppd);

    std::vector<DestinationOption> options;
    for (ppd_option_t *option = ppdFirstOption(ppd); option; option = ppdNextOption(ppd)) {
        DestinationOption o;
        o.keyword = arrayToText(option->keyword);
        o.text = arrayToText(option->text);
        for (int c = 0; c < option->num_choices; ++c) {
            const ppd_choice_t &choice = option->choices[c];
            o.choices.append(arrayToText(choice.choice));
            // If several choices of an option are marked, the last one stays; if none is,
            // defaultChoice stays as it was constructed.
            if (choice.marked == 1)
                o.defaultChoice = o.choices.last();
        }
        options.push_back(std::move(o));
    }
    return options;
}

// Whether the last request on this thread got no answer from the server (it could not be
// reached, or the connection broke or timed out), as opposed to an answer that refused.
bool serverDidNotAnswer()
{
    // libcups keeps its last error per thread, so this must run on the thread of the failed
    // request and before another libcups call there replaces the error.
    const ipp_status_t status = cupsLastError();
    return status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL;
}

// Why the last request on this thread got no answer; a wait that timed out leaves libcups
// without a reason of its own.
QString noAnswerReason()
{
    const QString text = toText(cupsLastErrorString());
    // The C library's text for error number 0 is "Success", which would make no sense as the
    // reason of a failure, so it counts as no text.
    return text.isEmpty() || text == QLatin1String("Success") ? QStringLiteral("CUPS did not answer in time") : text;
}

// Has three outcomes: a resolution; neither field set, when CUPS answered but has no usable
// default; or unanswered, which getDpi turns into an exception.
struct DpiAnswer {
    std::optional<std::pair<int, int>> dpi;
    QString unanswered;  // set when CUPS did not answer
};

DpiAnswer readDpi(http_t *http, const QString &printerName)
{
    DpiAnswer answer;
    cups_dest_t *dest = fetchDest(http, printerName);
    if (!dest) {
        // Asked right after fetchDest, while the last error is still that of its request. A queue
        // that CUPS answered it does not have leaves both fields empty.
        if (serverDidNotAnswer())
            answer.unanswered = noAnswerReason();
        return answer;
    }
    cups_dinfo_t *info = cupsCopyDestInfo(http, dest);
    std::optional<std::pair<int, int>> &result = answer.dpi;
    if (!info && serverDidNotAnswer())
        answer.unanswered = noAnswerReason();
    if (info) {
        // The type is checked because a default may come back without being a resolution; only a
        // real one is read.
        if (ipp_attribute_t *attr = cupsFindDestDefault(http, dest, info, "printer-resolution");
            attr && ippGetValueTag(attr) == IPP_TAG_RESOLUTION) {
            int y = 0;
            ipp_res_t units = IPP_RES_PER_INCH;
            // The horizontal value is the return value; the vertical one and the unit come through
            // the pointers.
            const int x = ippGetResolution(attr, 0, &y, &units);
            result = resolutionInDpi(x, y, units);
        }
        cupsFreeDestInfo(info);
    }
    cupsFreeDests(1, dest);
    return answer;
}

// The job's options as libcups takes them; freed with the object.
struct OptionArray {
    int count = 0;
    cups_option_t *array = nullptr;

    explicit OptionArray(const JobOptions &options)
    {
        for (const auto &[name, value] : options) {
            HeapAllocated n = toNativeChar(name);
            HeapAllocated v = toNativeChar(value);
            // libcups copies both strings, so the two buffers may go at the end of each round. It
            // may also move the array, hence the pointer to it, and a name given twice replaces
            // the earlier value without raising the count.
            count = cupsAddOption(n.pointer(), v.pointer(), count, &array);
        }
    }
    OptionArray(const OptionArray &) = delete;
    OptionArray &operator=(const OptionArray &) = delete;
    ~OptionArray() { cupsFreeOptions(count, array); }
};

// The Print-Job request for the queue with the job's title and options; the document follows
// it in the same HTTP request.
ipp_t *printJobRequest(const char *printer, const char *title, const OptionArray &options)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     printer);
    // A format among the job's options wins; otherwise CUPS is told to find out the type from the
    // document itself.
    const char *format = cupsGetOption("document-format", options.count, options.array);
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 format ? format : CUPS_FORMAT_AUTO);
    // Each call encodes only the options that belong to its group, so both are needed. The
    // operation group has to come first, as IPP fixes the order of groups in a request.
    cupsEncodeOptions2(request, options.count, options.array, IPP_TAG_OPERATION);
    cupsEncodeOptions2(request, options.count, options.array, IPP_TAG_JOB);
    return request;
}

// The job id of CUPS's answer to a Print-Job, or why there is none; takes the answer.
void readPrintJobAnswer(ipp_t *response, PrintFileResult &result)
{
    // Read before any other libcups call on this thread can change it.
    const ipp_status_t status = cupsLastError();
    // Statuses up to this one are the successful kinds, including those where CUPS ignored or
    // replaced some attributes but took the job.
    if (response && status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        if (ipp_attribute_t *id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
            result.jobId = ippGetInteger(id, 0);
    }
    // Zero stands for "no job". This covers a refusal, a missing answer and a successful answer
    // without a job id, so a result without an id always carries an error text.
    if (result.jobId == 0) {
        // No answer at all: the job may or may not have reached CUPS.
        result.unanswered = !response;
        result.error = response || status != IPP_STATUS_OK ? toText(cupsLastErrorString())
                                                            : QStringLiteral("CUPS did not answer");
        if (result.error.isEmpty())
            result.error = QStringLiteral("CUPS did not accept the job");
    }
    ippDelete(response);
}

// One Print-Job request carrying the file, on the call's own connection. Not cupsPrintFile2:
// when the server does not answer, that one goes on to look the queue up over the default
// connection of the thread (and on the network), which waits minutes instead of seconds.
PrintFileResult submitFile(http_t *http, const QString &printerName, const QString &filePath, const JobOptions &options,
                           const QString &title)
{
    PrintFileResult result;
    try {
        const OptionArray array(options);
        HeapAllocated printer = toNativeChar(printerName);
        HeapAllocated file = toNativeChar(filePath);
        HeapAllocated jobTitle = toNativeChar(title);
        // Finds an unreadable file before anything is sent, so the error names the local cause.
        // errno is read at once, before another call can overwrite it.
        if (::access(file.pointer(), R_OK) != 0) {
            result.error = QString::fromLocal8Bit(std::strerror(errno));
        } else {
            ipp_t *request = printJobRequest(printer.pointer(), jobTitle.pointer(), array);
            const QByteArray resource = QByteArray("/printers/") + printer.pointer();
            // libcups frees the request here whatever the outcome; the answer is ours, and
            // readPrintJobAnswer frees it.
            ipp_t *response = cupsDoFileRequest(http, request, resource.constData(), file.pointer());
            readPrintJobAnswer(response, result);
        }
    } catch (const std::exception &e) {
        result.jobId = 0;
        result.error = QString::fromUtf8(e.what());
    }
    return result;
}

// What stays unsent of a job sent ahead: enough that CUPS cannot take the request as whole.
constexpr qint64 kUnsentEnd = 16 * 1024;
// Jobs sent ahead and not yet finished or dropped, at most.
constexpr int kMostSentAhead = 6;
// Atomic because a JobSentAhead may be destroyed on a pool thread, when the work function there
// holds the last reference, while sendAhead reads the count on the event loop.
std::atomic<int> sentAheadOpen{0};
// A job sent ahead failed: none is sent ahead until CUPS accepts a job again, so that a CUPS
// that stopped answering holds no more of the calls' turns than one submit would.
bool sendingAheadWorks = true;

// Copies the file's bytes from its current place until `until` are left into the request.
bool writeDocument(http_t *http, int fd, qint64 &left, qint64 until)
{
    char buffer[32768];
    while (left > until) {
        // Never reads past the point to stop at. With 100000 bytes left and until at 16384, the
        // rounds send 32768, 32768 and 18080 bytes, and left ends at exactly 16384.
        const ssize_t n = ::read(fd, buffer, size_t(std::min<qint64>(qint64(sizeof buffer), left - until)));
        // Zero means the file ended sooner than its size promised; the length announced to CUPS
        // could then not be met, so this fails like a read error.
        if (n <= 0)
            return false;
        if (cupsWriteRequestData(http, buffer, size_t(n)) != HTTP_STATUS_CONTINUE)
            return false;
        // Counted down in the caller's variable, in step with the file position, so that finish()
        // can go on where start() stopped.
        left -= n;
    }
    return true;
}

} // namespace

// A print job whose request is open at CUPS with its last bytes held back. start() runs once on
// the pool, and after it succeeded finish() may run once. Dropping the object instead closes the
// connection with the request incomplete, which withdraws the job. It is held by shared_ptr
// because the worker may outlive the coroutine that waits for it.
class JobSentAhead
{
public:
    JobSentAhead(QString printerName, QString filePath, JobOptions options, QString title)
        : printerName(std::move(printerName)), filePath(std::move(filePath)), options(std::move(options)),
          title(std::move(title))
    {
        // The place counts from construction, before anything is sent, until the object is
        // destroyed.
        ++sentAheadOpen;
    }
    JobSentAhead(const JobSentAhead &) = delete;
    JobSentAhead &operator=(const JobSentAhead &) = delete;
    ~JobSentAhead()
    {
        --sentAheadOpen;
        // Nothing is left to close after finish(), or when start() could not open the file. When
        // start() failed later, only the file is still open, as the connection stayed with its
        // CupsConnection.
        if (!http && fd < 0)
            return;
        // Closing the connection is a libcups call: on the pool, like every other.
        startDetachedOnWorkerPool([http = http, fd = fd] {
            if (http)
                httpClose(http);
            if (fd >= 0)
                ::close(fd);
        });
    }

    [[nodiscard]] bool sentFor(const QString &printer, const QString &file, const JobOptions &jobOptions,
                               const QString &jobTitle) const
    {
        // All four must match: the options and the title went out with the request and can no
        // longer be changed.
        return printer == printerName && file == filePath && jobOptions == options && jobTitle == title;
    }

    // Set by start(): nothing was sent, the file being small (or unreadable: the submit says why).
    bool notTried = false;

    // On the pool: the request and the document but its end. False leaves nothing sent.
    bool start(CupsConnection &connection)
    {
        // Only borrowed until release() below; on every failing way out the CupsConnection still
        // owns and closes it.
        http_t *const connected = connection.http();
        try {
            const OptionArray array(options);
            HeapAllocated printer = toNativeChar(printerName);
            HeapAllocated file = toNativeChar(filePath);
            HeapAllocated jobTitle = toNativeChar(title);
            fd = ::open(file.pointer(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            // A file of 16384 bytes or fewer would lie wholly within the part held back, so there
            // is nothing to send ahead.
            if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= kUnsentEnd) {
                notTried = true;
                return false;
            }
            left = qint64(info.st_size);
            ipp_t *request = printJobRequest(printer.pointer(), jobTitle.pointer(), array);
            resource = QByteArray("/printers/") + printer.pointer();
            // The request's length counts its IPP message and the document.
            const size_t length = ippLength(request) + size_t(left);
            // The length is fixed from here on. A 300-byte message with a 100000-byte file
            // announces 100300 bytes; start() sends 83916 of them and the last 16384 wait for
            // finish(). Unlike cupsDoFileRequest, this call leaves the request to us to free.
            const http_status_t status = cupsSendRequest(connected, request, resource.constData(), length);
            ippDelete(request);
            if (status != HTTP_STATUS_CONTINUE || !writeDocument(connected, fd, left, kUnsentEnd))
                return false;
        } catch (const std::exception &) {
            return false;
        }
        // Only now does the connection become this object's, to stay open after the call has
        // ended.
        http = connection.release();
        return true;
    }

    // On the pool: the document's end and CUPS's answer.
    PrintFileResult finish()
    {
        PrintFileResult result;
        // The connection was opened with the shorter limit of a query. From here each wait may
        // last 30 seconds, and the callback's 0 tells libcups to give up then rather than wait
        // again.
        httpSetTimeout(http, double(uploadTimeLimit.count()) / 1000.0, giveUpWaiting, nullptr);
        if (!writeDocument(http, fd, left, 0)) {
            // Whether CUPS has it all cannot be told from here.
            result.unanswered = true;
            result.error = QStringLiteral("the connection to CUPS broke while the job was sent");
        } else {
            // The resource must be the one the request was sent to. The answer is handed over and
            // freed by readPrintJobAnswer.
            readPrintJobAnswer(cupsGetResponse(http, resource.constData()), result);
        }
        // Both members are emptied as they are closed, so the destructor does not close them a
        // second time.
        httpClose(std::exchange(http, nullptr));
        ::close(std::exchange(fd, -1));
        return result;
    }

private:
    static int giveUpWaiting(http_t *, void *) { return 0; }

    const QString printerName;
    const QString filePath;
    const JobOptions options;
    const QString title;
    // Stays null until start() has succeeded, so finish() must not be called before that.
    http_t *http = nullptr;
    int fd = -1;
    qint64 left = 0;
    QByteArray resource;
};

namespace {

// Neither field set means that CUPS answered and does not know the job.
struct JobAnswer {
    std::optional<JobStatus> status;
    QString error;  // set when CUPS refused the question
};

JobAnswer readJobStatus(http_t *http, int jobId)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", jobId);
    static const char *const wanted[] = {"job-state", "job-state-reasons", "job-state-message", "job-name"};
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(wanted)), nullptr,
                  wanted);
    // The request is freed by this call, the answer by us on each way out below.
    ipp_t *response = cupsDoRequest(http, request, "/");
    const ipp_status_t status = cupsLastError();
    JobAnswer answer;
    // An unknown job is a proper answer and not an error, so it is sorted out before the general
    // check for failures.
    if (response && status == IPP_STATUS_ERROR_NOT_FOUND) {
        ippDelete(response);
        return answer;
    }
    if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        answer.error = response || status != IPP_STATUS_OK ? toText(cupsLastErrorString())
                                                            : QStringLiteral("CUPS did not answer");
        ippDelete(response);
        return answer;
    }
    // An attribute that CUPS left out keeps the default of JobStatus and does not fail the call.
    JobStatus job;
    if (ipp_attribute_t *state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM))
        job.state = jobStateOf(ippGetInteger(state, 0));
    if (ipp_attribute_t *reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD)) {
        // The reasons are a set with possibly several values, while the other attributes are read
        // for their first value only.
        for (int i = 0; i < ippGetCount(reasons); ++i)
            job.reasons.append(toText(ippGetString(reasons, i, nullptr)));
    }
    if (ipp_attribute_t *message = ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT))
        job.message = toText(ippGetString(message, 0, nullptr));
    if (ipp_attribute_t *name = ippFindAttribute(response, "job-name", IPP_TAG_NAME))
        job.title = toText(ippGetString(name, 0, nullptr));
    ippDelete(response);
    answer.status = std::move(job);
    return answer;
}

} // namespace

// Answers no value both when the call did not run to its end and when CUPS gave no list, so a
// caller can tell a failure from a list without queues.
QCoro::Task<std::optional<std::vector<Destination>>> tryGetDestinations()
{
    QString failure;
    std::function<Listing(http_t *)> work = [](http_t *http) {
        Listing l;
        l.queues = fetchQueues(http, &l.error);
        return l;
    };
    std::optional<Listing> listing = co_await callCups(std::move(work), queryTimeLimit, &failure);
    if (!listing || !listing->queues)
        co_return std::nullopt;
    co_return toDestinations(*listing->queues);
}

// Turns a failure into an empty list; tryGetDestinations keeps the two apart.
QCoro::Task<std::vector<Destination>> getDestinations()
{
    std::optional<std::vector<Destination>> listed = co_await tryGetDestinations();
    co_return listed.value_or(std::vector<Destination>{});
}

QCoro::Task<std::vector<DestinationMediaSize>> getAllDestMedia(QString printerName)
{
    // The name is captured by value because the worker may still be running after the time limit
    // has passed and this coroutine has ended.
    std::function<std::vector<DestinationMediaSize>(http_t *)> work = [printerName](http_t *http) {
        return readMedia(http, printerName);
    };
    std::optional<std::vector<DestinationMediaSize>> sizes = co_await callCups(std::move(work), queryTimeLimit);
    co_return sizes.value_or(std::vector<DestinationMediaSize>{});
}

// An empty list may mean a queue without a PPD or a CUPS that did not answer in time.
QCoro::Task<std::vector<DestinationOption>> getDestinationOptions(QString printerName)
{
    std::function<std::vector<DestinationOption>(http_t *)> work = [printerName](http_t *http) {
        return readOptions(http, printerName);
    };
    std::optional<std::vector<DestinationOption>> options = co_await callCups(std::move(work), queryTimeLimit);
    co_return options.value_or(std::vector<DestinationOption>{});
}

std::pair<int, int> resolutionInDpi(int x, int y, int units)
{
    // An inch has 2.54 cm: 118 dots per cm give 299.72, rounded to 300, where cutting off would
    // give 299. Any other unit is taken as dots per inch and passed through.
    if (units == IPP_RES_PER_CM)
        return {int(std::lround(x * 2.54)), int(std::lround(y * 2.54))};
    return {x, y};
}

// Throws when CUPS could not be asked or did not answer; no value means that it answered without a
// usable resolution.
QCoro::Task<std::optional<std::pair<int, int>>> getDpi(QString printerName)
{
    QString failure;
    std::function<DpiAnswer(http_t *)> work = [printerName](http_t *http) { return readDpi(http, printerName); };
    std::optional<DpiAnswer> answer = co_await callCups(std::move(work), queryTimeLimit, &failure);
    if (!answer)
        throw CupsUnavailableError("CUPS is not reachable: " + failure.toStdString());
    if (!answer->unanswered.isEmpty())
        throw CupsUnavailableError("CUPS is not reachable: " + answer->unanswered.toStdString());
    co_return answer->dpi;
}

// Throws when CUPS could not be asked or refused the question; no value means that it does not
// know the job.
QCoro::Task<std::optional<JobStatus>> getJobStatus(int jobId)
{
    QString failure;
    std::function<JobAnswer(http_t *)> work = [jobId](http_t *http) { return readJobStatus(http, jobId); };
    std::optional<JobAnswer> answer = co_await callCups(std::move(work), queryTimeLimit, &failure);
    if (!answer)
        throw CupsUnavailableError("unable to ask CUPS for job " + std::to_string(jobId) + ": " + failure.toStdString());
    if (!answer->error.isEmpty())
        throw CupsUnavailableError("unable to ask CUPS for job " + std::to_string(jobId) + ": "
                                   + answer->error.toStdString());
    // A named local: g++ 12 may return nothing for a member of an optional handed to co_return.
    std::optional<JobStatus> status = std::move(answer->status);
    co_return status;
}

QCoro::Task<std::shared_ptr<JobSentAhead>> sendAhead(QString printerName, QString filePath, JobOptions options,
                                                     QString title)
{
    // There is no suspension between this check and the constructor that raises the count, so two
    // calls on the event loop cannot both take the last place. A null answer is no error:
    // printFile then sends the job whole.
    if (!sendingAheadWorks || sentAheadOpen.load() >= kMostSentAhead)
        co_return std::shared_ptr<JobSentAhead>();
    auto ahead = std::make_shared<JobSentAhead>(printerName, filePath, options, title);
    // Shared with the worker, which may still write it after the wait here has ended.
    auto started = std::make_shared<bool>(false);
    std::function<void(CupsConnection &)> work = [ahead, started](CupsConnection &connection) {
        *started = ahead->start(connection);
    };
    QString failure;
    // Within a query's time limit: a CUPS that does not take the bytes at once is left to the
    // whole submit in the photo's turn.
    QCoro::Task<bool> running = runCallOn(std::move(work), queryTimeLimit, &failure);
    const bool ran = co_await std::move(running);
    if (!ran || !*started) {
        // A small file says nothing about CUPS and does not switch sending ahead off. When the
        // call did not end, notTried is not looked at, as the worker may still be setting it.
        if (!ran || !ahead->notTried)
            sendingAheadWorks = false;
        co_return std::shared_ptr<JobSentAhead>();
    }
    co_return ahead;
}

QCoro::Task<PrintFileResult> printFile(QString printerName, QString filePath, JobOptions options, QString title,
                                       std::shared_ptr<JobSentAhead> ahead)
{
    // Without a job sent ahead, or with one sent for other arguments, the incomplete request is
    // let go first, and the file is sent whole in its place.
    if (!ahead || !ahead->sentFor(printerName, filePath, options, title)) {
        ahead.reset();
        QCoro::Task<PrintFileResult> whole = printFile(printerName, filePath, options, title);
        co_return co_await std::move(whole);
    }
    QString failure;
    auto finished = std::make_shared<std::optional<PrintFileResult>>();
    // The connection that runCallOn opens stays unused, because the job has to end on the one that
    // start() kept. The function holds its own reference, so the job lives as long as the worker
    // needs it.
    std::function<void(CupsConnection &)> work = [ahead, finished](CupsConnection &) { *finished = ahead->finish(); };
    ahead.reset();
    QCoro::Task<bool> running = runCallOn(std::move(work), uploadTimeLimit, &failure);
    const bool ran = co_await std::move(running);
    PrintFileResult result;
    // ran is tested first: after a timeout the worker may still be writing the result.
    if (ran && *finished) {
        result = **finished;
    } else {
        result.error = failure;
        // The worker may have been cut short at any point, so the job may have reached CUPS all
        // the same.
        result.unanswered = true;
    }
    sendingAheadWorks = result.accepted();
    if (!result.accepted())
        log::error(QStringLiteral("Exception: ") + result.error, QStringLiteral("cups_client@printFile"));
    co_return result;
}

QCoro::Task<PrintFileResult> printFile(QString printerName, QString filePath, JobOptions options, QString title)
{
    QString failure;
    std::function<PrintFileResult(http_t *)> work = [printerName, filePath, options, title](http_t *http) {
        return submitFile(http, printerName, filePath, options, title);
    };
    std::optional<PrintFileResult> submitted = co_await callCups(std::move(work), uploadTimeLimit, &failure);
    PrintFileResult result;
    if (submitted) {
        result = *submitted;
    } else {
        result.error = failure;
        result.unanswered = true;
    }
    // Success switches sending ahead on again; a failure here leaves the flag as it was, unlike
    // the completion of a job sent ahead, which sets it either way.
    if (result.accepted())
        sendingAheadWorks = true;
    if (!result.accepted())
        log::error(QStringLiteral("Exception: ") + result.error, QStringLiteral("cups_client@printFile"));
    co_return result;
}

} // namespace halvex::cups
