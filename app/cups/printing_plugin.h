#pragma once

// The printing layer that print pools read: the system's printers with an availability
// flag, and the unfinished jobs of one printer with their state. Printers carry the CUPS
// destination names. The job list is fetched on a background worker of its own.

#include <QString>
#include <qcoro/qcorotask.h>

#include <stdexcept>
#include <vector>

namespace halvex::cups {

// CUPS could not be asked (server down or unreachable), or refused the question.
class CupsUnavailableError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct PluginPrinter {
    QString name;  // the CUPS destination name
    bool isDefault = false;
    // The printer takes new jobs and will print them now: accepting jobs, not stopped
    // (paused or halted by an error) and not reported offline.
    bool isAvailable = false;
};

// IPP job states (RFC 8011) plus unknown for anything else.
enum class PluginJobState { pending, held, processing, stopped, canceled, aborted, completed, unknown };

struct PluginJob {
    int id = 0;
    QString printerName;
    QString title;
    PluginJobState state = PluginJobState::unknown;

    // Completed, canceled or aborted: no longer in the printer's queue.
    [[nodiscard]] bool isFinished() const
    {
        return state == PluginJobState::completed || state == PluginJobState::canceled
               || state == PluginJobState::aborted;
    }
};

class PrintingPlugin
{
public:
    // The system's printers, one per CUPS queue (instances are left out). Synchronous.
    // Throws CupsUnavailableError when CUPS cannot be asked.
    [[nodiscard]] static std::vector<PluginPrinter> listPrinters();

    // The printer's unfinished jobs, oldest first, answered from the background worker.
    // Throws CupsUnavailableError when CUPS cannot list them (unknown printer included).
    [[nodiscard]] static QCoro::Task<std::vector<PluginJob>> listJobs(QString printerName);
};

} // namespace halvex::cups
