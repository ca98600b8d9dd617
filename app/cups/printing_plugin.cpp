#include "printing_plugin.h"

#include "cups_strings.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>

#include <cups/cups.h>

#include <memory>

namespace halvex::cups {
namespace {

struct JobsAnswer {
    std::vector<PluginJob> jobs;
    std::optional<QString> error;
};

// One worker of its own, so job listings never wait behind unrelated pool work and never
// run two at once.
QThreadPool &worker()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

PluginJobState stateOf(ipp_jstate_t state)
{
    switch (state) {
    case IPP_JSTATE_PENDING: return PluginJobState::pending;
    case IPP_JSTATE_HELD: return PluginJobState::held;
    case IPP_JSTATE_PROCESSING: return PluginJobState::processing;
    case IPP_JSTATE_STOPPED: return PluginJobState::stopped;
    case IPP_JSTATE_CANCELED: return PluginJobState::canceled;
    case IPP_JSTATE_ABORTED: return PluginJobState::aborted;
    case IPP_JSTATE_COMPLETED: return PluginJobState::completed;
    }
    return PluginJobState::unknown;
}

// Runs on the worker: libcups keeps its connection and last error per thread.
JobsAnswer fetchJobs(const QString &printerName)
{
    JobsAnswer answer;
    cups_job_t *jobs = nullptr;
    HeapAllocated name = toNativeChar(printerName);
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, name.pointer(), 0, CUPS_WHICHJOBS_ACTIVE);
    if (count < 0) {
        answer.error = toText(cupsLastErrorString());
        return answer;
    }
    try {
        for (int i = 0; i < count; ++i) {
            const cups_job_t &job = jobs[i];
            answer.jobs.push_back(PluginJob{job.id, toText(job.dest), toText(job.title), stateOf(job.state)});
        }
    } catch (...) {
        cupsFreeJobs(count, jobs);
        throw;
    }
    cupsFreeJobs(count, jobs);
    return answer;
}

} // namespace

std::vector<PluginPrinter> PrintingPlugin::listPrinters()
{
    cups_dest_t *dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    const ipp_status_t status = cupsLastError();
    if (count == 0 && status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
        cupsFreeDests(count, dests);
        throw CupsUnavailableError("CUPS is not available: " + toText(cupsLastErrorString()).toStdString());
    }
    std::vector<PluginPrinter> printers;
    for (int i = 0; i < count; ++i) {
        const cups_dest_t &dest = dests[i];
        if (dest.instance)
            continue;
        const int state = cupsGetIntegerOption("printer-state", dest.num_options, dest.options);
        const QString reasons = toText(cupsGetOption("printer-state-reasons", dest.num_options, dest.options));
        const QString accepting = toText(cupsGetOption("printer-is-accepting-jobs", dest.num_options, dest.options));
        PluginPrinter p;
        p.name = toText(dest.name);
        p.isDefault = dest.is_default == 1;
        p.isAvailable = accepting != QLatin1String("false") && state != IPP_PSTATE_STOPPED
                        && !reasons.contains(QLatin1String("offline"));
        printers.push_back(std::move(p));
    }
    cupsFreeDests(count, dests);
    return printers;
}

QCoro::Task<std::vector<PluginJob>> PrintingPlugin::listJobs(QString printerName)
{
    auto promise = std::make_shared<QPromise<JobsAnswer>>();
    QFuture<JobsAnswer> future = promise->future();
    promise->start();
    worker().start([promise, printerName] {
        JobsAnswer answer;
        try {
            answer = fetchJobs(printerName);
        } catch (const std::exception &e) {
            answer.error = QString::fromUtf8(e.what());
        }
        promise->addResult(std::move(answer));
        promise->finish();
    });
    const JobsAnswer answer = co_await future;
    if (answer.error)
        throw CupsUnavailableError("unable to list the jobs of " + printerName.toStdString() + ": "
                                   + answer.error->toStdString());
    co_return answer.jobs;
}

} // namespace halvex::cups
