#pragma once

// The printing layer that print pools read: the system's printers with an availability
// flag, and the unfinished jobs of one printer with their state. Printers carry the CUPS
// destination names. Both are answered from Qt's global thread pool (see cups_client.h).

#include "cups/cups_errors.h"
#include "cups/job_status.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <vector>

namespace halvex::cups {

struct PluginPrinter {
    QString name;  // the CUPS destination name
    bool isDefault = false;
    // The printer takes new jobs and will print them now: accepting jobs, not stopped
    // (paused or halted by an error) and not reported offline.
    bool isAvailable = false;
};

using PluginJobState = JobState;

struct PluginJob {
    int id = 0;
    QString printerName;
    QString title;
    PluginJobState state = PluginJobState::unknown;

    // Completed, canceled or aborted: no longer in the printer's queue.
    [[nodiscard]] bool isFinished() const { return isFinal(state); }
};

class PrintingPlugin
{
public:
    // The system's printers, one per queue of the CUPS server (instances are left out).
    // Throws CupsUnavailableError when CUPS cannot be asked.
    [[nodiscard]] static QCoro::Task<std::vector<PluginPrinter>> listPrinters();

    // The printer's unfinished jobs, oldest first. Throws CupsUnavailableError when CUPS
    // cannot list them (unknown printer included).
    [[nodiscard]] static QCoro::Task<std::vector<PluginJob>> listJobs(QString printerName);
};

} // namespace halvex::cups
