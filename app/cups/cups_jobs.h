#pragma once

// Following jobs that were handed to CUPS: a job followed to its end (its state asked with
// getJobStatus of cups_client.h), its cancellation, and the titles of every job CUPS still
// knows. Each call runs the libcups query on Qt's thread pool with a connection of its own,
// so the event loop never waits for CUPS.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace halvex::cups {

// Cancels the job; false when CUPS could not be asked or refused.
QCoro::Task<bool> cancelJob(int jobId);

// The titles of every job CUPS keeps, finished ones included; none when CUPS could not be asked.
QCoro::Task<std::optional<QStringList>> allJobTitles();

// The id of a job CUPS keeps with exactly this title that was created at or after the time
// (seconds since the epoch); none when there is none. Throws CupsUnavailableError
// (cups_errors.h) when CUPS cannot be asked.
QCoro::Task<std::optional<int>> findJob(QString title, qint64 createdSince);

// How a handed-off job is followed to its end.
struct FollowLimits {
    std::chrono::milliseconds pollInterval{500};
    // A job that waits this long without printing (held, in a stopped queue, or CUPS not
    // answering) is given up: cancelled in CUPS, so that it never prints after all.
    std::chrono::milliseconds holdLimit{std::chrono::minutes(10)};
};

struct JobOutcome {
    bool completed = false;
    QString reason;  // why it did not complete
    // CUPS answered that it knows no such job (it lost the job, a restart before it was
    // kept, say): it never prints unless it is handed over again.
    bool lost = false;
};

// Waits until CUPS finished the job or the hold limit gave it up. stillWanted (when given) is
// asked before each look; false cancels the job in CUPS and ends the wait. With a title, a
// job of that id under another title (CUPS restarted and gave the id out again) counts as lost.
QCoro::Task<JobOutcome> followJob(int jobId, FollowLimits limits, std::function<bool()> stillWanted = nullptr,
                                  QString title = QString());

} // namespace halvex::cups
