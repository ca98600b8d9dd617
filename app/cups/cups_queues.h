#pragma once

// The CUPS server's own queues, asked over a given connection: a CUPS-Get-Printers request
// and the instances of the lpoptions files. No network browsing, unlike cupsGetDests2,
// which looks for printers on the network too whenever it talks to a local server. Only
// the files of app/cups/ include this; everything here runs on the thread of the connection.

#include <QString>

#include <cups/cups.h>

#include <optional>
#include <vector>

namespace halvex::cups {

// One queue, or an instance of one (which shares the queue's state).
struct QueueEntry {
    QString name;
    std::optional<QString> instance;
    bool isDefault = false;
    int state = 0;                        // "printer-state"; INT_MIN when CUPS gave none
    std::optional<QString> stateReasons;  // "printer-state-reasons", comma-separated
    bool acceptingJobs = true;            // "printer-is-accepting-jobs"
};

// The queues in CUPS's order, each followed by its instances; none when CUPS could not be
// asked (error then holds why). A server without queues gives an empty list.
[[nodiscard]] std::optional<std::vector<QueueEntry>> fetchQueues(http_t *http, QString *error);

// A destination record of the named queue with what cupsCopyDestInfo needs, or null when
// CUPS does not know it. The caller frees it with cupsFreeDests(1, dest).
[[nodiscard]] cups_dest_t *fetchDest(http_t *http, const QString &name);

// Whether the status of the last request means that CUPS could not be asked at all.
[[nodiscard]] bool serverUnreachable(ipp_status_t status);

} // namespace halvex::cups
