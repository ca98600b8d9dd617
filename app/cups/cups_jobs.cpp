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

struct FoundJob {
    bool asked = false;
    std::optional<int> id;
    QString error;  // why CUPS could not be asked
};

FoundJob fetchJob(http_t *http, const QByteArray &title, qint64 createdSince)
{
    FoundJob found;
    cups_job_t *jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    if (count < 0) {
        found.error = toText(cupsLastErrorString());
        return found;
    }
    found.asked = true;
    for (int i = 0; i < count; ++i) {
        if (jobs[i].title && title == jobs[i].title && qint64(jobs[i].creation_time) >= createdSince)
            found.id = jobs[i].id;
    }
    cupsFreeJobs(count, jobs);
    return found;
}

// What CUPS says about the job: its message, else its reasons.
QString detailOf(const JobStatus &status)
{
    return status.message.isEmpty() ? status.reasons.join(QLatin1Char(',')) : status.message;
}

struct Look {
    std::optional<JobStatus> status;  // none: look again later
    bool unknownToCups = false;       // CUPS answered that it has no such job
};

// The job's state now; no status when CUPS could not be asked or gave a state we do not
// know, so that following it just looks again later.
QCoro::Task<Look> lookAt(int jobId)
{
    Look look;
    try {
        QCoro::Task<std::optional<JobStatus>> asking = getJobStatus(jobId);
        look.status = co_await std::move(asking);
        look.unknownToCups = !look.status;
        if (look.status && look.status->state == JobState::unknown)
            look.status.reset();
    } catch (const CupsUnavailableError &) {
    }
    co_return look;
}

} // namespace

// Through the CUPS layer's calls: a connection of their own, a time limit, and only a few
// at once, so jobs followed while CUPS is frozen cannot use up the pool.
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

QCoro::Task<std::optional<int>> findJob(QString title, qint64 createdSince)
{
    QString failure;
    std::function<FoundJob(http_t *)> work = [title = title.toUtf8(), createdSince](http_t *http) {
        return fetchJob(http, title, createdSince);
    };
    QCoro::Task<std::optional<FoundJob>> asking = callCups(std::move(work), queryTimeLimit, &failure);
    const std::optional<FoundJob> found = co_await std::move(asking);
    if (!found || !found->asked)
        throw CupsUnavailableError("CUPS is not reachable: " + (found ? found->error : failure).toStdString());
    co_return found->id;
}

QCoro::Task<JobOutcome> followJob(int jobId, FollowLimits limits, std::function<bool()> stillWanted, QString title)
{
    using Clock = std::chrono::steady_clock;
    auto waitingSince = Clock::now();
    std::optional<JobStatus> last;
    for (;;) {
        if (stillWanted && !stillWanted()) {
            co_await cancelJob(jobId);
            co_return JobOutcome{false, QStringLiteral("withdrawn before CUPS job %1 printed").arg(jobId)};
        }
        QCoro::Task<Look> asking = lookAt(jobId);
        const Look look = co_await std::move(asking);
        const bool someoneElses = look.status && !title.isEmpty() && !look.status->title.isEmpty()
                                  && look.status->title != title;
        if (look.unknownToCups || someoneElses) {
            JobOutcome outcome;
            outcome.lost = true;
            outcome.reason = QStringLiteral("CUPS no longer knows job %1").arg(jobId);
            co_return outcome;
        }
        const std::optional<JobStatus> &status = look.status;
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
