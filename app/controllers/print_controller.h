#pragma once

// The one long-lived owner of everything the system knows about printing: the local
// printers, the selected printer and its print sizes per mode, the print and kiosk
// settings (written back to store "settings" on every change), and the print pipeline
// that turns received photos into CUPS jobs on the selected printer or a pool member.
//
// The state lives in print_controller.cpp, the pipeline in print_pipeline.cpp, the debug
// report in print_debug_report.cpp, printer tracking in print_tracking.cpp and the test
// page policy in print_confirmation.cpp.

#include "controllers/print_size_map.h"
#include "controllers/print_size_matching.h"
#include "db/database.h"
#include "models/confirmation_print_mode.h"
#include "models/kiosk_photo_source.h"
#include "models/margin_config.h"
#include "models/photo.h"
#include "models/print_types.h"
#include "platform/reactive.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex {

class Analytics;
class PrintPoolController;
class RemoteConfig;

// A print call that did not print everything it was asked to; what() names the failure
// (the first one, and how many photos failed when there were several).
class PrintError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Name without one trailing " (Copy N)" and then one trailing " #N", trimmed.
[[nodiscard]] QString normalizePrinterName(const QString &name);
// Whether the two names are the same printer after normalising (case-sensitive).
[[nodiscard]] bool isSamePrinter(const QString &a, const QString &b);
// What changed between two successive printer lists: renamed queues, printers that became
// active (appeared) and printers that stopped being active (disappeared).
[[nodiscard]] QList<PrinterChange> diffPrinters(const std::vector<Printer> &oldList, const std::vector<Printer> &newList);

// Named arguments of PrintController::print.
struct PrintOptions {
    std::optional<PrintMode> forcedMode = std::nullopt;
    PrintSizePtr forcedSize = nullptr;  // when set, the printer's size list is not consulted
    bool manual = false;                // skips the duplicate check (but records the photo)
    std::optional<QMap<QString, QString>> sizeOverrides = std::nullopt;  // "WxH" -> "W2xH2[:r]"
    // Asked just before each photo goes to CUPS; false skips it (the caller withdrew the print).
    std::function<bool()> handOffWanted = nullptr;
};

class PrintController : public QObject
{
    Q_OBJECT
public:
    // Build-time settings and the knobs tests turn.
    struct Options {
        QString defaultKioskPin = QStringLiteral("7086");
        // The credential-store item that holds the kiosk exit PIN.
        QString kioskPinItem = QStringLiteral("kiosk-exit-pin");
        // Shown in the support line of the test page.
        QString supportHost = QStringLiteral("help.pellora.com");
        std::chrono::milliseconds pollInterval{5000};
        // Test page: pause between the checks for print sizes, and how many checks.
        std::chrono::milliseconds sizeWaitInterval{500};
        int sizeWaitChecks = 10;
        // Test page: attempts per printer are this far apart at least.
        std::chrono::microseconds confirmationCooldown{60'000'000};
        // Pause before a job is handed to CUPS.
        std::chrono::milliseconds handOffDelay{50};
        // Automatic prints of the same photo within this window are skipped.
        std::chrono::microseconds duplicateWindow{30'000'000};
        // The current time in microseconds since the epoch (the system clock when empty).
        std::function<qint64()> clock;
    };

    using PrintOptions = halvex::PrintOptions;

    // Reads the stored settings and the printer list, chooses the initial printer and builds
    // the controller. Throws "Printers not initialized" without a printer back-end.
    static QCoro::Task<std::unique_ptr<PrintController>> create(std::shared_ptr<Analytics> analytics, QString appVersion,
                                                                std::shared_ptr<RemoteConfig> remoteConfig,
                                                                std::shared_ptr<db::Database> db);
    static QCoro::Task<std::unique_ptr<PrintController>> create(std::shared_ptr<Analytics> analytics, QString appVersion,
                                                                std::shared_ptr<RemoteConfig> remoteConfig,
                                                                std::shared_ptr<db::Database> db, Options options);
    ~PrintController() override;

    // --- the print pipeline ------------------------------------------------------------

    // Prints each photo in turn with the given copies. Fails at once with "no available print
    // sizes" when the selected printer has no sizes (after the first load, which it awaits),
    // or with the size resource's error when that load failed. A photo that fails is
    // logged and the others still print; the call then fails with a PrintError naming what
    // went wrong (a refused CUPS job included). Duplicates within 30 s are skipped unless manual.
    QCoro::Task<void> print(QList<Photo> photos, int copies, PrintOptions options = {});

    // How print would match the photo, without printing: an ordered map of findings.
    QCoro::Task<db::Json> getDebugPrintInfo(Photo photo, QMap<QString, QString> sizeOverrides = {});

    // Whether a pool controller is set and pool mode is on.
    [[nodiscard]] bool isPoolModeActive() const;
    // The printer that should print the photo: a pool member in pool mode, else the selection.
    [[nodiscard]] std::optional<Printer> getEffectivePrinter(const Photo &photo) const;
    QCoro::Task<bool> getRotateLandscape(QString printerName);
    QCoro::Task<bool> getRotatePortrait(QString printerName);
    // The default margins overlaid with the stored options of the printer, size and mode.
    QCoro::Task<MarginConfig> getEffectiveMargins(Printer printer, PrintSize size, PrintMode mode);

    // --- printer tracking ------------------------------------------------------------------

    // Lists the printers again, reports what changed, keeps the selection on the right
    // printer and starts test pages. Returns at once while another refresh runs.
    QCoro::Task<void> refresh();

    // Releases the reactions and stops the poll timer; the signals keep their last values.
    void dispose();

    // --- state ---------------------------------------------------------------------------

    Signal<bool> autoprint{true};
    Signal<bool> debugMode{false};
    Signal<MarginConfig> defaultMargins;
    Signal<bool> quickStartSeen{false};
    Signal<std::vector<Printer>> printers;
    Signal<std::optional<Printer>> selectedPrinter;
    Signal<ConfirmationPrintMode> confirmationPrintMode{ConfirmationPrintMode::everyReconnect};
    // The enabled sizes of the selected printer; refetched when the selection changes.
    Resource<PrintSizeMap> printSizes;
    Signal<QString> kioskPin;
    Signal<KioskPhotoSource> kioskPhotoSource{KioskPhotoSource::allEvents};
    Signal<std::optional<QString>> kioskSelectedEventcode;
    Signal<std::optional<QString>> kioskIdleVideoPath;
    Signal<int> kioskSlideshowInterval{5};
    Signal<int> kioskInactivityTimeout{30};
    Signal<bool> kioskSlideshowEnabled{true};

    // User-facing printer news (text, isError); installed by the interface.
    std::function<void(const QString &message, bool isError)> onMessage;
    // The pool controller, set by start-up; owned by the provider scope.
    QPointer<PrintPoolController> poolController;

    [[nodiscard]] const QString &appVersion() const { return m_appVersion; }
    [[nodiscard]] const QMap<QString, QString> &autoSpoofSizes() const { return m_autoSpoof; }
    [[nodiscard]] const Options &options() const { return m_options; }
    [[nodiscard]] std::shared_ptr<db::Database> database() const { return m_db; }

    // Copies the per-printer settings of oldName to newName (one transaction): option
    // records and the disabled sizes only where newName has none; the modified flag and the
    // rotation flags replace newName's.
    QCoro::Task<void> migrateSettings(QString oldName, QString newName);

    // Starts the test page policy for the printer (also used by tracking).
    QCoro::Task<void> maybeConfirmationPrint(Printer printer);

private:
    struct InitialState;
    PrintController(std::shared_ptr<db::Database> db, std::shared_ptr<Analytics> analytics, InitialState state,
                    Options options);

    enum class PhotoOutcome { printed, skipped, noPrinter };

    qint64 now() const;
    QCoro::Task<PrintSizeMap> fetchPrintSizes();
    // The print sizes once the first load has finished; throws the resource's error.
    QCoro::Task<std::optional<PrintSizeMap>> resolvedPrintSizes();
    QCoro::Task<DpiPair> dpiFor(const Printer &printer, bool store);
    QCoro::Task<PhotoOutcome> printOne(const Photo &photo, int copies, const PrintOptions &options, DpiPair &dpi);
    bool isDuplicatePrint(const Photo &photo);
    void cleanupRecentlyPrinted();
    void recordPrint(const QString &key);
    QCoro::Task<void> storePrintFacts(const Photo &photo, int copies, const PrintSize &size, PrintMode mode);

    QCoro::Task<void> handlePrinterChanges(QList<PrinterChange> changes, std::vector<Printer> newList);
    void sendMessage(const QString &message);
    void startConfirmationPrint(const Printer &printer);
    void installWriteBacks();
    void writeSetting(const QString &key, db::Json value);
    void deleteSetting(const QString &key);

    std::shared_ptr<db::Database> m_db;
    std::shared_ptr<Analytics> m_analytics;
    Options m_options;
    QString m_appVersion;
    QMap<QString, QString> m_autoSpoof;
    QHash<QString, qint64> m_confirmationCooldown;  // normalised name -> time of the last attempt
    QSet<QString> m_confirmedPrinters;               // normalised names that got a page this run
    QHash<QString, qint64> m_recentlyPrinted;        // de-duplication key -> time recorded
    QHash<QString, DpiPair> m_dpiCache;              // exact printer name -> resolution
    bool m_refreshing = false;
    bool m_disposed = false;
    // The saved printer was not found at start: its record stays until another choice.
    bool m_keepSavedSelection = false;
    QList<QMetaObject::Connection> m_effects;
    QTimer m_pollTimer;
};

} // namespace halvex
