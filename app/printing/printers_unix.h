#pragma once

// The printer back-end over the CUPS client layer (cups/cups_client.h).

#include "printing/printers.h"

#include <QPromise>
#include <QString>

#include <map>
#include <memory>

namespace halvex {

class PrintersUnix : public PrintersPlatform
{
public:
    explicit PrintersUnix(std::shared_ptr<db::Database> database);

    // A CUPS state and state reasons as a status: "offline" anywhere in the reasons is
    // disconnected; else 3 connected, 4 printing, 5 error, anything else disconnected.
    [[nodiscard]] static PrinterStatus getPrinterStatus(int state, const std::optional<QString> &reasons);
    // A page margin as the printer gets it: CUPS takes page margins in whole points, so
    // mm / 25.4 * 72 rounded to the nearest point (halves away from zero).
    [[nodiscard]] static double printedMarginPoints(double mm);
    // That margin back in millimetres: what the page really keeps free.
    [[nodiscard]] static double printedMarginMm(double mm) { return printedMarginPoints(mm) * 25.4 / 72; }

    QCoro::Task<std::vector<Printer>> list() override;
    QCoro::Task<std::optional<std::vector<Printer>>> tryList() override;
    QCoro::Task<std::vector<PrintSizePtr>> supportedSizes(Printer printer) override;
    QCoro::Task<std::vector<PrinterOption>> supportedOptions(Printer printer) override;
    QCoro::Task<std::pair<int, int>> getDpi(Printer printer) override;
    QCoro::Task<UnixOptionList> getOptions(Printer printer, PrintSize size, PrintMode mode) override;
    QCoro::Task<int> print(int copies, QString file, PrintMode mode, std::optional<PrintOrientation> orientation,
                            PrintSize size, Printer printer,
                            std::optional<MarginConfig> effectiveMargins = std::nullopt,
                            std::shared_ptr<cups::JobSentAhead> ahead = nullptr) override;
    QCoro::Task<std::shared_ptr<cups::JobSentAhead>> sendAhead(int copies, QString file, PrintMode mode,
                                                               std::optional<PrintOrientation> orientation,
                                                               PrintSize size, Printer printer,
                                                               std::optional<MarginConfig> effectiveMargins) override;
    QCoro::Task<db::Json> exportConfig(Printer printer) override;
    QCoro::Task<std::optional<QString>> importConfig(QString printerName, db::Json configuration) override;

    // The CUPS job options for a print (everything but the submission), in sending order.
    // `logBleed`: whether a bleed that skips the margins is logged (once per print, not again
    // for the job sent ahead of it).
    [[nodiscard]] static UnixOptionList jobOptions(int copies, std::optional<PrintOrientation> orientation,
                                                   const PrintSize &size, const UnixOptionList &stored,
                                                   const std::optional<MarginConfig> &effectiveMargins,
                                                   bool logBleed = true);

private:
    std::shared_ptr<db::Database> m_db;
    // Shared with the size lookups in flight: a back-end replaced meanwhile (a new
    // initialize) must not be written to when their CUPS answer comes.
    std::shared_ptr<std::map<QString, std::vector<PrintSizePtr>>> m_sizeCache =
        std::make_shared<std::map<QString, std::vector<PrintSizePtr>>>();
    // A size lookup in flight: it ends when its CUPS answer is in, with the sizes it answers.
    struct SizeLookup {
        QPromise<void> ended;
        std::optional<std::vector<PrintSizePtr>> sizes;
    };
    // The lookups in flight by printer name: a second asker of the same printer waits for
    // that answer instead of asking CUPS again.
    std::shared_ptr<std::map<QString, std::shared_ptr<SizeLookup>>> m_sizeLookups =
        std::make_shared<std::map<QString, std::shared_ptr<SizeLookup>>>();
};

} // namespace halvex
