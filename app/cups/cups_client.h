#pragma once

// The one place that talks to CUPS: thin wrappers over libcups. Every call asks the CUPS
// server (CUPS_SERVER / client.conf) again, nothing is cached here. The libcups calls run
// on Qt's global thread pool, each with a connection of its own and a time limit; the
// answers come back on the caller's event loop. A server that does not answer in time
// counts as one that cannot be reached.

#include "cups/destination.h"
#include "cups/job_status.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace halvex::cups {

// The CUPS server's own queues in the order CUPS gives them (an instance from the lpoptions
// files is an entry of its own); printers elsewhere on the network are not looked for.
// Empty both when there are none and when CUPS cannot be reached; see tryGetDestinations.
[[nodiscard]] QCoro::Task<std::vector<Destination>> getDestinations();

// As getDestinations, but none when the CUPS server could not be asked at all (not running,
// refused, unreachable, not answering), so that "no printers" and "don't know" stay apart.
[[nodiscard]] QCoro::Task<std::optional<std::vector<Destination>>> tryGetDestinations();

// The page sizes of the destination's PPD in PPD order, variable-size entries left out;
// empty when CUPS has no PPD for it or the PPD cannot be opened (or CUPS cannot be asked).
[[nodiscard]] QCoro::Task<std::vector<DestinationMediaSize>> getAllDestMedia(QString printerName);

// The options of the destination's PPD in PPD order; empty as for getAllDestMedia.
[[nodiscard]] QCoro::Task<std::vector<DestinationOption>> getDestinationOptions(QString printerName);

// The destination's default "printer-resolution" in dots per inch, or none when CUPS
// answered that the destination is unknown or has no default resolution. Throws
// CupsUnavailableError (cups_errors.h) when CUPS cannot be asked or does not answer.
[[nodiscard]] QCoro::Task<std::optional<std::pair<int, int>>> getDpi(QString printerName);

// The state of a job of this CUPS server with its reasons and message, or none when CUPS
// knows no such job. Throws CupsUnavailableError (cups_errors.h) when CUPS cannot be asked.
[[nodiscard]] QCoro::Task<std::optional<JobStatus>> getJobStatus(int jobId);

// A resolution in dots per inch: units 4 (dots per centimetre) are converted and rounded,
// anything else is taken as dots per inch already.
[[nodiscard]] std::pair<int, int> resolutionInDpi(int x, int y, int units);

// Job options in the order they are added.
using JobOptions = std::vector<std::pair<QString, QString>>;

struct PrintFileResult {
    int jobId = 0;  // 0 when CUPS refused the job
    QString error;  // CUPS's error text when it did
    // CUPS did not answer (not reachable, not answering in time, or the connection broke):
    // the job may still have reached it.
    bool unanswered = false;

    [[nodiscard]] bool accepted() const { return jobId != 0; }
    explicit operator bool() const { return accepted(); }
};

// Submits one file as a print job; completes once CUPS has the whole file. A refusal (an
// unreachable or silent CUPS included) is logged ("Exception: " and CUPS's text) and
// answered in the result; it never throws for a refusal.
QCoro::Task<PrintFileResult> printFile(QString printerName, QString filePath, JobOptions options, QString title);

// A Print-Job whose request and document, all but the document's last bytes, are with CUPS
// already: CUPS makes the job only once they come, so a photo that waits for its turn in the
// line to the printer sends its bytes meanwhile and its turn takes only the end. Letting go
// of it closes its connection, and CUPS drops the unfinished request: no job.
class JobSentAhead;

// Starts a Print-Job of the file with these options and sends all of it but its end; null
// when CUPS did not take it at once (the job is then submitted whole with printFile), or when
// enough are waiting already.
QCoro::Task<std::shared_ptr<JobSentAhead>> sendAhead(QString printerName, QString filePath, JobOptions options,
                                                     QString title);

// printFile, finishing the job sent ahead when it was sent for the same printer, file,
// options and title (else it is dropped and the file is submitted whole).
QCoro::Task<PrintFileResult> printFile(QString printerName, QString filePath, JobOptions options, QString title,
                                       std::shared_ptr<JobSentAhead> ahead);

} // namespace halvex::cups
