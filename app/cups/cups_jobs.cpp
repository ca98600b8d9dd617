#include "cups_jobs.h"

#include "cups_call.h"
#include "cups_strings.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <cups/cups.h>

#include <memory>

namespace halvex::cups {
namespace {

ipp_t *jobRequest(ipp_op_t operation, int jobId)
{
    ipp_t *request = ippNewRequest(operation);
    const QByteArray uri = QByteArrayLiteral("ipp://localhost/jobs/") + QByteArray::number(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

std::optional<CupsJobStatus> fetchStatus(http_t *http, int jobId)
{
    ipp_t *request = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, jobId);
    static const char *const wanted[] = {"job-state", "job-state-reasons", "job-state-message"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    ipp_t *response = cupsDoRequest(http, request, "/");
    if (!response)
        return std::nullopt;
    std::unique_ptr<ipp_t, decltype(&ippDelete)> owned(response, &ippDelete);
    if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return std::nullopt;
    ipp_attribute_t *state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    if (!state)
        return std::nullopt;
    CupsJobStatus status;
    status.state = CupsJobState(ippGetInteger(state, 0));
    if (ipp_attribute_t *reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD)) {
        QStringList list;
        for (int i = 0; i < ippGetCount(reasons); ++i)
            list.append(toText(ippGetString(reasons, i, nullptr)));
        status.reasons = list.join(QLatin1Char(','));
    }
    if (ipp_attribute_t *message = ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT))
        status.message = toText(ippGetString(message, 0, nullptr));
    return status;
}

bool cancelNow(http_t *http, int jobId)
{
    ipp_t *response = cupsDoRequest(http, jobRequest(IPP_OP_CANCEL_JOB, jobId), "/jobs/");
    const bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    ippDelete(response);
    return ok;
}

std::optional<QStringList> fetchTitles(http_t *http)
{
    cups_job_t *jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    if (count < 0)
        return std::nullopt;
    QStringList titles;
    for (int i = 0; i < count; ++i)
        titles.append(toText(jobs[i].title));
    cupsFreeJobs(count, jobs);
    return titles;
}

} // namespace

// Through the CUPS layer's calls: a connection of their own, a time limit, and only a few
// at once, so jobs followed while CUPS is frozen cannot use up the pool.
// (Each awaited task is named first: g++ 12 may destroy a temporary of an awaited
// expression twice.)
QCoro::Task<std::optional<CupsJobStatus>> queryJobStatus(int jobId)
{
    std::function<std::optional<CupsJobStatus>(http_t *)> work = [jobId](http_t *http) { return fetchStatus(http, jobId); };
    QCoro::Task<std::optional<std::optional<CupsJobStatus>>> asking = callCups(std::move(work), queryTimeLimit);
    const std::optional<std::optional<CupsJobStatus>> status = co_await std::move(asking);
    co_return status.value_or(std::nullopt);
}

QCoro::Task<bool> cancelJob(int jobId)
{
    std::function<bool(http_t *)> work = [jobId](http_t *http) { return cancelNow(http, jobId); };
    QCoro::Task<std::optional<bool>> cancelling = callCups(std::move(work), queryTimeLimit);
    const std::optional<bool> cancelled = co_await std::move(cancelling);
    co_return cancelled.value_or(false);
}

QCoro::Task<std::optional<QStringList>> allJobTitles()
{
    std::function<std::optional<QStringList>(http_t *)> work = [](http_t *http) { return fetchTitles(http); };
    QCoro::Task<std::optional<std::optional<QStringList>>> asking = callCups(std::move(work), queryTimeLimit);
    const std::optional<std::optional<QStringList>> titles = co_await std::move(asking);
    co_return titles.value_or(std::nullopt);
}

QCoro::Task<JobOutcome> followJob(int jobId, FollowLimits limits, std::function<bool()> stillWanted)
{
    using Clock = std::chrono::steady_clock;
    auto waitingSince = Clock::now();
    std::optional<CupsJobStatus> last;
    for (;;) {
        if (stillWanted && !stillWanted()) {
            co_await cancelJob(jobId);
            co_return JobOutcome{false, QStringLiteral("withdrawn before CUPS job %1 printed").arg(jobId)};
        }
        QCoro::Task<std::optional<CupsJobStatus>> asking = queryJobStatus(jobId);
        const std::optional<CupsJobStatus> status = co_await std::move(asking);
        if (status) {
            last = status;
            const QString detail = status->message.isEmpty() ? status->reasons : status->message;
            switch (status->state) {
            case CupsJobState::completed:
                co_return JobOutcome{true, {}};
            case CupsJobState::canceled:
                co_return JobOutcome{false, QStringLiteral("CUPS job %1 was canceled: %2").arg(jobId).arg(detail)};
            case CupsJobState::aborted:
                co_return JobOutcome{false, QStringLiteral("CUPS job %1 was aborted: %2").arg(jobId).arg(detail)};
            case CupsJobState::processing:
                waitingSince = Clock::now();
                break;
            default:
                break;
            }
        }
        if (Clock::now() - waitingSince >= limits.holdLimit) {
            co_await cancelJob(jobId);
            const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.holdLimit).count();
            if (!last)
                co_return JobOutcome{false, QStringLiteral("CUPS could not be asked about job %1 for %2 s").arg(jobId).arg(seconds)};
            const QString detail = last->message.isEmpty() ? last->reasons : last->message;
            co_return JobOutcome{false, QStringLiteral("CUPS job %1 still held after %2 s: %3").arg(jobId).arg(seconds).arg(detail)};
        }
        co_await QCoro::sleepFor(limits.pollInterval);
    }
}

} // namespace halvex::cups
