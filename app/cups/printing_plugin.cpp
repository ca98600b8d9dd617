#include "cups/printing_plugin.h"

#include "cups/cups_call.h"
#include "cups/cups_queues.h"
#include "cups/cups_strings.h"

#include <cups/cups.h>

#include <functional>
#include <optional>

namespace halvex::cups {
namespace {

struct PrintersAnswer {
    std::optional<std::vector<QueueEntry>> queues;
    QString error;
};

struct JobsAnswer {
    std::vector<PluginJob> jobs;
    std::optional<QString> error;
};

JobsAnswer fetchJobs(http_t *http, const QString &printerName)
{
    JobsAnswer answer;
    cups_job_t *jobs = nullptr;
    HeapAllocated name = toNativeChar(printerName);
    const int count = cupsGetJobs2(http, &jobs, name.pointer(), 0, CUPS_WHICHJOBS_ACTIVE);
    if (count < 0) {
        answer.error = toText(cupsLastErrorString());
        return answer;
    }
    try {
        for (int i = 0; i < count; ++i) {
            const cups_job_t &job = jobs[i];
            answer.jobs.push_back(PluginJob{job.id, toText(job.dest), toText(job.title), jobStateOf(job.state)});
        }
    } catch (...) {
        cupsFreeJobs(count, jobs);
        throw;
    }
    cupsFreeJobs(count, jobs);
    return answer;
}

} // namespace

QCoro::Task<std::vector<PluginPrinter>> PrintingPlugin::listPrinters()
{
    QString failure;
    std::function<PrintersAnswer(http_t *)> work = [](http_t *http) {
        PrintersAnswer a;
        a.queues = fetchQueues(http, &a.error);
        return a;
    };
    std::optional<PrintersAnswer> answer = co_await callCups(std::move(work), queryTimeLimit, &failure);
    if (answer && !answer->queues)
        failure = answer->error;
    if (!answer || !answer->queues)
        throw CupsUnavailableError("CUPS is not available: " + failure.toStdString());

    std::vector<PluginPrinter> printers;
    for (const QueueEntry &queue : *answer->queues) {
        if (queue.instance)
            continue;
        PluginPrinter p;
        p.name = queue.name;
        p.isDefault = queue.isDefault;
        p.isAvailable = queue.acceptingJobs && queue.state != IPP_PSTATE_STOPPED
                        && !queue.stateReasons.value_or(QString()).contains(QLatin1String("offline"));
        printers.push_back(std::move(p));
    }
    co_return printers;
}

QCoro::Task<std::vector<PluginJob>> PrintingPlugin::listJobs(QString printerName)
{
    QString failure;
    std::function<JobsAnswer(http_t *)> work = [printerName](http_t *http) { return fetchJobs(http, printerName); };
    std::optional<JobsAnswer> answer = co_await callCups(std::move(work), queryTimeLimit, &failure);
    if (answer && answer->error)
        failure = *answer->error;
    if (!answer || answer->error)
        throw CupsUnavailableError("unable to list the jobs of " + printerName.toStdString() + ": "
                                   + failure.toStdString());
    co_return answer->jobs;
}

} // namespace halvex::cups
