#include "cups/cups_jobs.h"

#include "cups/cups_call.h"
#include "cups/cups_client.h"
#include "cups/cups_errors.h"
#include "cups/cups_strings.h"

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

// What CUPS says about the job: its message, else its reasons.
QString detailOf(const JobStatus &status)
{
    return status.message.isEmpty() ? status.reasons.join(QLatin1Char(',')) : status.message;
}

// The job's state now; none when CUPS could not be asked or does not know the job (an
// answer without a state we know included), so that following it just looks again later.
QCoro::Task<std::optional<JobStatus>> lookAt(int jobId)
{
    try {
        QCoro::Task<std::optional<JobStatus>> asking = getJobStatus(jobId);
        std::optional<JobStatus> status = co_await std::move(asking);
        if (status && status->state == JobState::unknown)
            status.reset();
        co_return status;
    } catch (const CupsUnavailableError &) {
        co_return std::nullopt;
    }
}

} // namespace

// Through the CUPS layer's calls: a connection of their own, a time limit, and only a few
// at once, so jobs followed while CUPS is frozen cannot use up the pool.
// (Each awaited task is named first: g++ 12 may destroy a temporary of an awaited
// expression twice.)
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
    std::optional<JobStatus> last;
    for (;;) {
        if (stillWanted && !stillWanted()) {
            co_await cancelJob(jobId);
            co_return JobOutcome{false, QStringLiteral("withdrawn before CUPS job %1 printed").arg(jobId)};
        }
        QCoro::Task<std::optional<JobStatus>> asking = lookAt(jobId);
        const std::optional<JobStatus> status = co_await std::move(asking);
        if (status) {
            last = status;
            const QString detail = detailOf(*status);
            switch (status->state) {
            case JobState::completed:
                co_return JobOutcome{true, {}};
            case JobState::canceled:
                co_return JobOutcome{false, QStringLiteral("CUPS job %1 was canceled: %2").arg(jobId).arg(detail)};
            case JobState::aborted:
                co_return JobOutcome{false, QStringLiteral("CUPS job %1 was aborted: %2").arg(jobId).arg(detail)};
            case JobState::processing:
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
            co_return JobOutcome{false, QStringLiteral("CUPS job %1 still held after %2 s: %3").arg(jobId).arg(seconds).arg(detailOf(*last))};
        }
        co_await QCoro::sleepFor(limits.pollInterval);
    }
}

} // namespace halvex::cups
