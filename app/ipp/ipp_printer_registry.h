#pragma once

// Keeps one emulated printer, with its DNS-SD advertiser, per print size and print mode of
// the selected real printer. The web server reconciles it whenever the printer, its sizes,
// the host label or the port may have changed.

#include "ipp/ipp_advertiser.h"
#include "ipp/ipp_printer.h"
#include "models/print_types.h"

#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace halvex {

struct VirtualPrinterEntry {
    QString key;           // page-size keyword + "-" + mode name; the last segment of the path
    PrintSizePtr printSize;
    PrintMode printMode = PrintMode::normal;
    IppPrinterPtr printer;
    std::shared_ptr<IppAdvertiser> advertiser;
    QString name;          // the display name, as given to the printer and the advertiser
};

// The print sizes of the selected printer, by mode, in the order to register them.
using PrintSizesByMode = std::vector<std::pair<PrintMode, QList<PrintSizePtr>>>;

class IppPrinterRegistry : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxNameBytes = 63;

    // advertiseSettle: passed to each advertiser (how long its start waits).
    explicit IppPrinterRegistry(QObject *parent = nullptr,
                                std::chrono::milliseconds advertiseSettle = std::chrono::milliseconds(500));
    ~IppPrinterRegistry() override;

    // Makes the set of emulated printers equal to one per size and mode. Serialised: calls
    // during a run park their arguments (the newest win) for one more run.
    QCoro::Task<void> reconcile(PrintSizesByMode printSizes, QString hostname, int port, QString baseName);
    // Stops every advertiser and empties the registry; a run in progress ends at its next check.
    QCoro::Task<void> stopAll();

    // A copy of the entries, in insertion order.
    [[nodiscard]] QList<VirtualPrinterEntry> entries() const { return m_entries; }
    // The entry under the key, if any.
    [[nodiscard]] std::optional<VirtualPrinterEntry> entry(const QString &key) const;
    [[nodiscard]] bool isEmpty() const { return m_entries.isEmpty(); }
    // Where the printers made from now on take their job ids (see IppPrinter::setJobIds).
    void setJobIds(std::function<int()> nextId) { m_jobIds = std::move(nextId); }

    // The derived values of one size and mode.
    static QString keyFor(const PrintSize &size, PrintMode mode);
    static QString displayName(const QString &baseName, const PrintSize &size, PrintMode mode);
    static QString resourcePath(const QString &key);
    static QString printerUri(const QString &hostname, int port, const QString &key);

private:
    struct Arguments {
        PrintSizesByMode printSizes;
        QString hostname;
        int port = 0;
        QString baseName;
    };

    QCoro::Task<void> doReconcile(Arguments args);
    qsizetype indexOf(const QString &key) const;

    QList<VirtualPrinterEntry> m_entries;
    bool m_reconciling = false;
    bool m_pendingReconcile = false;
    std::optional<Arguments> m_pending;
    bool m_stopped = false;
    std::chrono::milliseconds m_advertiseSettle;
    std::function<int()> m_jobIds;
};

} // namespace halvex
