#pragma once

// The printer back-end: the system's single view of the real printers (which exist and in
// what state, their page sizes, driver options and resolution), how an image file becomes
// a CUPS job, and the per-printer stores in which the user's printer settings live.
//
// Start-up calls Printers::initialize once; every user then reaches the back-end through
// Printers::instance(), which throws PrintersNotInitialized before that.

#include "db/database.h"
#include "models/margin_config.h"
#include "models/print_types.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace halvex::cups {
class JobSentAhead;
}

namespace halvex {

// The per-printer stores, all keyed by the CUPS destination name (options by recordKey).
inline const QString printerOptionsStore = QStringLiteral("printer-options");
inline const QString printerOptionsModifiedStore = QStringLiteral("printer-options-modified");
inline const QString printerDisabledSizesStore = QStringLiteral("printer-disabled-sizes");
inline const QString printerRotateLandscapeStore = QStringLiteral("printer-rotate-landscape");
inline const QString printerRotatePortraitStore = QStringLiteral("printer-rotate-portrait");

class PrintersNotInitialized : public std::runtime_error
{
public:
    PrintersNotInitialized()
        : std::runtime_error("Printers not initialized")
    {
    }
};

// The printer has no default resolution that CUPS reports.
class DpiUnavailableError : public std::runtime_error
{
public:
    DpiUnavailableError()
        : std::runtime_error("unable to read DPI from printer")
    {
    }
};

// CUPS did not take the print job; what() holds CUPS's reason.
class PrintJobRefusedError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A stored printer option that cannot be sent (a null value, or a record that is no object).
class PrinterOptionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The back-end's operations. All are called on the event loop; the CUPS calls inside run on
// Qt's global thread pool and are awaited, so the loop goes on while CUPS answers.
class PrintersPlatform
{
public:
    virtual ~PrintersPlatform() = default;

    // One printer per CUPS destination, in CUPS's order. Empty when CUPS cannot be reached,
    // exactly as when no printer is installed; use tryList to tell the two apart.
    virtual QCoro::Task<std::vector<Printer>> list() = 0;
    // As list, but none when CUPS could not be asked at all (not running, unreachable): the
    // printers are then unknown, not removed, and a saved selection should stand.
    virtual QCoro::Task<std::optional<std::vector<Printer>>> tryList() = 0;

    // The driver's page sizes in driver order (disabled ones included). The first non-empty
    // answer per printer name is kept for the rest of the run, so the same objects come back
    // every time; an empty answer (no PPD yet, CUPS not up) is asked again on the next call.
    virtual QCoro::Task<std::vector<PrintSizePtr>> supportedSizes(Printer printer) = 0;
    // The driver's options in PPD order; read anew on every call; empty without a PPD.
    virtual QCoro::Task<std::vector<PrinterOption>> supportedOptions(Printer printer) = 0;
    // The default resolution (x, y) in dots per inch; throws DpiUnavailableError when CUPS
    // answered without one, cups::CupsUnavailableError when CUPS could not be asked.
    virtual QCoro::Task<std::pair<int, int>> getDpi(Printer printer) = 0;
    // The stored options of the printer, size and mode as texts, in the record's order; empty
    // without a record. Throws PrinterOptionError for a null value.
    virtual QCoro::Task<UnixOptionList> getOptions(Printer printer, PrintSize size, PrintMode mode) = 0;

    // Submits the file as one CUPS job with "copies", "PageSize", "orientation-requested", the
    // stored options and the page margins in points; completes once CUPS has the job and
    // answers CUPS's job id. Throws PrintJobRefusedError when CUPS does not accept it, and
    // cups::CupsUnavailableError when CUPS did not answer (the job may have reached it).
    // With a job sent ahead (sendAhead with the same arguments), finishes that one instead.
    virtual QCoro::Task<int> print(int copies, QString file, PrintMode mode,
                                    std::optional<PrintOrientation> orientation, PrintSize size, Printer printer,
                                    std::optional<MarginConfig> effectiveMargins = std::nullopt,
                                    std::shared_ptr<cups::JobSentAhead> ahead = nullptr) = 0;
    // Sends the job print() would submit to CUPS, all but its end, while the photo waits for
    // its turn (cups::JobSentAhead); null when it was not sent. Never throws.
    virtual QCoro::Task<std::shared_ptr<cups::JobSentAhead>>
    sendAhead(int copies, QString file, PrintMode mode, std::optional<PrintOrientation> orientation, PrintSize size,
              Printer printer, std::optional<MarginConfig> effectiveMargins) = 0;

    // The printer configuration (".pcfg" content) built from the stores.
    virtual QCoro::Task<db::Json> exportConfig(Printer printer) = 0;
    // Writes a printer configuration into the stores of printerName; none when applied, the
    // refusal message for a configuration of another platform. Throws PrinterConfigError for
    // members of the wrong type (and then writes nothing).
    virtual QCoro::Task<std::optional<QString>> importConfig(QString printerName, db::Json configuration) = 0;
};

class Printers
{
public:
    // Makes the back-end over the database (an empty size cache). Completes at once. A later
    // call replaces the back-end (tests rely on that).
    static QCoro::Task<void> initialize(std::shared_ptr<db::Database> database);
    // The back-end; throws PrintersNotInitialized until initialize has run.
    [[nodiscard]] static PrintersPlatform &instance();
    // Whether initialize has run.
    [[nodiscard]] static bool isInitialized();
    // Forgets the back-end (tests).
    static void reset();
};

} // namespace halvex
