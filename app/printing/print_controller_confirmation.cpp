// The test-page policy: whether printer tracking's trigger prints a confirmation page.

#include "printing/pages/confirmation_print.h"
#include "printing/print_controller.h"
#include "platform/log.h"
#include "printing/printers.h"

#include <QFile>
#include <qcoro/qcorotimer.h>

namespace halvex {

namespace {

// The size the page is printed on: the first normal size named like 4x6, else the one with
// the smallest area (on equal areas the later one).
PrintSizePtr chooseConfirmationSize(const QList<PrintSizePtr> &normal)
{
    // The comparison is exact and case-sensitive: a size displayed as "4X6" is not taken here and
    // competes by area instead.
    static const QStringList preferred = {QStringLiteral("4x6"), QStringLiteral("6x4"), QStringLiteral("4 x 6"),
                                          QStringLiteral("6 x 4")};
    for (const PrintSizePtr &size : normal) {
        if (preferred.contains(size->displayName))
            return size;
    }
    // The list must not be empty, since first() has no answer then; maybeConfirmationPrint checks
    // this before calling.
    PrintSizePtr smallest = normal.first();
    for (const PrintSizePtr &size : normal) {
        // Negating the less-than makes a tie replace the current pick: 100 by 150 followed by 150
        // by 100 gives 15000 twice, and the second is kept.
        if (!(smallest->width * smallest->height < size->width * size->height))
            smallest = size;
    }
    return smallest;
}

} // namespace

// The checks that need no waiting come first, then the wait for sizes, then the page. A failed
// size load throws to the awaiting caller, whereas errors from the resolution, the image or the
// print call are caught and logged.
QCoro::Task<void> PrintController::maybeConfirmationPrint(Printer printer)
{
    QPointer<PrintController> self(this);
    const ConfirmationPrintMode mode = confirmationPrintMode.get();
    log::debug(QStringLiteral("[ConfirmPrint] Called for %1, mode=%2, status=%3")
                   .arg(printer.name, nameOf(mode), nameOf(printer.status)));
    if (mode == ConfirmationPrintMode::off || printer.status == PrinterStatus::error ||
        printer.status == PrinterStatus::disconnected)
        co_return;

    const QString key = normalizePrinterName(printer.name);
    // The session set is consulted in firstOnly mode alone; any other mode that is not off relies
    // on the cooldown.
    if (mode == ConfirmationPrintMode::firstOnly && m_confirmedPrinters.contains(key)) {
        log::info(QStringLiteral("[ConfirmPrint] Already printed this session for %1, skipping").arg(key));
        co_return;
    }
    const auto last = m_confirmationCooldown.constFind(key);
    // With a cooldown count of 5000 and a page recorded at 1000, calls are skipped until now()
    // reaches 6000, the first value let through.
    if (last != m_confirmationCooldown.constEnd() && now() - *last < m_options.confirmationCooldown.count()) {
        log::info(QStringLiteral("[ConfirmPrint] Cooldown active for %1, skipping").arg(key));
        co_return;
    }

    std::optional<PrintSizeMap> sizes;
    // The checks times the interval bound the wait. A ready but empty map counts as not there yet,
    // and with zero checks the page is skipped.
    for (int check = 0; check < m_options.sizeWaitChecks; ++check) {
        if (printSizes.state() == ResourceState::failed)
            throw PrintError(printSizes.error().toStdString());
        if (printSizes.state() == ResourceState::ready && printSizes.value() && !printSizes.value()->empty()) {
            sizes = printSizes.value();
            break;
        }
        co_await QCoro::sleepFor(m_options.sizeWaitInterval);
        // The controller may be destroyed during the sleep, so no member may be touched before
        // this test.
        if (!self)
            co_return;
    }
    if (!sizes || sizes->empty()) {
        log::info(QStringLiteral("[ConfirmPrint] No print sizes available, skipping"));
        co_return;
    }
    const auto normal = sizes->find(PrintMode::normal);
    if (normal == sizes->end() || normal->second.isEmpty()) {
        log::info(QStringLiteral("[ConfirmPrint] No normal print sizes, skipping"));
        co_return;
    }
    const PrintSizePtr size = chooseConfirmationSize(normal->second);

    // Recorded before printing, so a failed attempt also waits out the cooldown.
    m_confirmationCooldown.insert(key, now());

    // Declared outside the try so that the removal at the end still knows the path when print
    // throws.
    std::optional<QString> file;
    try {
        // The true argument keeps the resolution in m_dpiCache, where later calls for the same
        // printer name find it.
        const DpiPair dpi = co_await dpiFor(printer, true);
        if (!self)
            co_return;
        file = co_await ConfirmationPrint::generate(*sizes, m_appVersion, {int(dpi.x), int(dpi.y)}, *size, printer,
                                                    m_options.supportHost);
        // This return bypasses the removal at the end of the method, so the generated file is
        // deleted here.
        if (!self) {
            if (file)
                QFile::remove(*file);
            co_return;
        }
        if (!file) {
            log::info(QStringLiteral("[ConfirmPrint] Image generation failed"));
        } else {
            co_await Printers::instance().print(1, *file, PrintMode::normal, std::nullopt, *size, printer);
            // No return when the controller is gone: control must still reach the file's removal
            // below.
            if (self) {
                // Marked after print has returned, so in firstOnly mode a failed attempt can be
                // repeated once the cooldown is over.
                m_confirmedPrinters.insert(key);
                log::info(QStringLiteral("[ConfirmPrint] Sent confirmation print to ") + printer.name);
            }
        }
    } catch (const std::exception &e) {
        log::info(QStringLiteral("[ConfirmPrint] Failed: ") + QString::fromUtf8(e.what()));
    }
    if (file)
        QFile::remove(*file);
}

} // namespace halvex
