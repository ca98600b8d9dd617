#pragma once

// The one long-lived owner of everything the system knows about printing: the local
// printers, the selected printer and its print sizes per mode, the print and kiosk
// settings (written back to store "settings" on every change), and the print pipeline
// that turns received photos into CUPS jobs on the selected printer or a pool member.
//
// The state lives in print_controller.cpp and its other aspects in print_controller_<aspect>.cpp:
// the pipeline, the debug report, printer tracking, the test page policy and the QML face.

#include "printing/print_settings.h"
#include "printing/print_size_map.h"
#include "printing/print_size_matching.h"
#include "printing/print_work_gate.h"
#include "cups/cups_client.h"
#include "cups/cups_jobs.h"
#include "db/database.h"
#include "models/confirmation_print_mode.h"
#include "models/kiosk_photo_source.h"
#include "models/margin_config.h"
#include "models/pin_digest.h"
#include "models/photo.h"
#include "models/print_types.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"
#include "platform/retry_while_failing.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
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
    // When set, a photo counts as printed only once CUPS completed its job (followed this
    // way); a job CUPS stopped, cancelled, aborted or held too long fails the print with
    // the reason, and its print facts are not stored. Such a print also waits, up to the
    // hold limit, while CUPS cannot be reached, and hands over again a job CUPS lost.
    std::optional<cups::FollowLimits> followCupsJob = std::nullopt;
    // Told why the photo waits while CUPS cannot be reached, and "" once it goes on.
    std::function<void(const QString &reason)> onCupsWait = nullptr;
    // When set, a file the print writes (the image handed to CUPS, the photo's print facts)
    // that cannot be written (a full disk) is tried again within these limits; without, the
    // print fails at once.
    std::optional<RetryLimits> writeRetry = std::nullopt;
};

// The views see the controller through the properties and operations of the first block
// (print_controller_qml.cpp); C++ uses the signals and tasks below them.
class PrintController : public QObject
{
    Q_OBJECT
    /// Whether received photos are printed automatically (stored).
    Q_PROPERTY(bool autoprint READ autoprintValue WRITE setAutoprint NOTIFY autoprintChanged)
    /// Whether the debugging aids of the views show (stored).
    Q_PROPERTY(bool debugMode READ debugModeValue WRITE setDebugMode NOTIFY debugModeChanged)
    /// Whether the quick start guide was dismissed (stored).
    Q_PROPERTY(bool quickStartSeen READ quickStartSeenValue WRITE setQuickStartSeen NOTIFY quickStartSeenChanged)
    /// The default margins as a margin configuration object (stored); a malformed one is refused.
    Q_PROPERTY(QVariantMap defaultMargins READ defaultMarginsValue WRITE setDefaultMargins NOTIFY defaultMarginsChanged)
    /// The local printers: [{name, isDefault, status}], status a PrinterStatus name.
    Q_PROPERTY(QVariantList printers READ printersValue NOTIFY printersChanged)
    /// The selected printer {name, isDefault, status}, or null; change it with selectPrinter().
    Q_PROPERTY(QVariant selectedPrinter READ selectedPrinterValue NOTIFY selectedPrinterChanged)
    /// The selected printer's name, empty when none.
    Q_PROPERTY(QString selectedPrinterName READ selectedPrinterName NOTIFY selectedPrinterChanged)
    /// When test pages print: "everyReconnect", "firstConnectOnly" or "disabled" (stored).
    Q_PROPERTY(QString confirmationPrintMode READ confirmationPrintModeValue WRITE setConfirmationPrintMode
                   NOTIFY confirmationPrintModeChanged)
    /// The enabled sizes of the selected printer per mode ("normal", "strip"), each a list of
    /// {displayName, pageSize, width, height} (millimetres); the last loaded while reloading.
    Q_PROPERTY(QVariantMap printSizes READ printSizesValue NOTIFY printSizesChanged)
    /// Whether the print sizes are being loaded.
    Q_PROPERTY(bool printSizesLoading READ printSizesLoading NOTIFY printSizesChanged)
    /// The text of the last failed size load; empty otherwise.
    Q_PROPERTY(QString printSizesError READ printSizesError NOTIFY printSizesChanged)
    /// How many digits the kiosk exit PIN has (the PIN itself never reaches a view).
    Q_PROPERTY(int kioskPinLength READ kioskPinLength NOTIFY kioskPinChanged)
    /// Which photos the kiosk shows: "selectedEvent" or "allEvents" (stored).
    Q_PROPERTY(QString kioskPhotoSource READ kioskPhotoSourceValue WRITE setKioskPhotoSource
                   NOTIFY kioskPhotoSourceChanged)
    /// The event the kiosk shows in "selectedEvent" mode; empty when none (stored).
    Q_PROPERTY(QString kioskSelectedEventcode READ kioskSelectedEventcodeValue WRITE setKioskSelectedEventcode
                   NOTIFY kioskSelectedEventcodeChanged)
    /// The kiosk's idle video file; empty when none (stored).
    Q_PROPERTY(QString kioskIdleVideoPath READ kioskIdleVideoPathValue WRITE setKioskIdleVideoPath
                   NOTIFY kioskIdleVideoPathChanged)
    /// Seconds per slideshow photo (stored).
    Q_PROPERTY(int kioskSlideshowInterval READ kioskSlideshowIntervalValue WRITE setKioskSlideshowInterval
                   NOTIFY kioskSlideshowIntervalChanged)
    /// Seconds without a touch before the kiosk falls back to idle (stored).
    Q_PROPERTY(int kioskInactivityTimeout READ kioskInactivityTimeoutValue WRITE setKioskInactivityTimeout
                   NOTIFY kioskInactivityTimeoutChanged)
    /// Whether the idle kiosk shows a slideshow (stored).
    Q_PROPERTY(bool kioskSlideshowEnabled READ kioskSlideshowEnabledValue WRITE setKioskSlideshowEnabled
                   NOTIFY kioskSlideshowEnabledChanged)
    /// The application version the test pages show.
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

public:
    // --- what the views call (answers finish as PendingOperation) ------------------------

    // Lists the printers again; finishes when the listing has.
    Q_INVOKABLE halvex::PendingOperation *refresh();
    // Reads the selected printer's print sizes again; finishes when they are read.
    Q_INVOKABLE halvex::PendingOperation *refreshPrintSizes();
    // Selects the printer of that name (empty: none); false when no such printer is listed.
    Q_INVOKABLE bool selectPrinter(const QString &name);
    // Prints photo records ({fileId, path, width, height, ...} as stored) with copies. options:
    // {mode: "normal"|"strip", size: {displayName, pageSize, width, height}, manual: bool,
    //  sizeOverrides: {"WxH": "W2xH2"}}. Fails with the print's error text.
    Q_INVOKABLE halvex::PendingOperation *print(const QVariantList &photos, int copies,
                                                const QVariantMap &options = {});
    // The size-matching report of a photo record: an object of findings.
    Q_INVOKABLE halvex::PendingOperation *getDebugPrintInfo(const QVariantMap &photo,
                                                            const QVariantMap &sizeOverrides = {});
    // The margins a size prints with: a margin configuration object.
    Q_INVOKABLE halvex::PendingOperation *getEffectiveMargins(const QString &printerName, const QVariantMap &size,
                                                              const QString &mode);
    // Stores a new kiosk exit PIN (digits only, at least one); false when refused.
    Q_INVOKABLE bool setKioskPin(const QString &pin);
    // Whether the entry is the kiosk exit PIN: finishes with true or false (see verifyKioskPin).
    Q_INVOKABLE halvex::PendingOperation *checkKioskPin(const QString &entry);
    // Whether the kiosk may start: finishes with "" or the reason it may not (see kioskLaunchRefusal).
    Q_INVOKABLE halvex::PendingOperation *prepareKioskLaunch();

    // Build-time settings and the knobs tests turn.
    struct Options {
        QString defaultKioskPin = QStringLiteral("7086");
        // The credential-store item an earlier installation kept the kiosk exit PIN in: read
        // once, carried over into the settings' digest, then removed.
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
        // A print that waits for CUPS to answer (see PrintOptions::followCupsJob) asks again
        // this often.
        std::chrono::milliseconds cupsRetryInterval{2000};
        // Photos in the CPU stages (decode, transforms, encode) at once; 0: the pool's threads.
        int photosAtOnce = 0;
        // Decoded pixels those photos may hold at once (bytes, estimated from the picture's
        // header); one photo is always let in, however large.
        qint64 decodedPixelBudget = 1024LL * 1024 * 1024;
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
    // (PrintOptions(), not {}: the default is built where the call is awaited; README, Conventions.)
    QCoro::Task<void> print(QList<Photo> photos, int copies, PrintOptions options = PrintOptions());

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
    // (The views' refresh() runs this.)
    QCoro::Task<void> refreshAsync();

    // --- stored settings that wait for their write -----------------------------------------

    // Each sets the setting as the views' setter does and finishes once that write is stored.
    // When the write fails the setting goes back to its stored value and the failure is passed
    // on as db::DatabaseError, so the caller's answer and the station agree.
    QCoro::Task<void> setAutoprintAsync(bool enabled);
    QCoro::Task<void> setQuickStartSeenAsync(bool seen);
    QCoro::Task<void> setDefaultMarginsAsync(MarginConfig margins);
    // Selects a listed printer. A failed write with no selection before keeps the new one:
    // clearing it would delete the stored selection of a printer not connected now.
    QCoro::Task<void> selectPrinterAsync(Printer printer);

    // Releases the reactions and stops the poll timer; the signals keep their last values.
    void dispose();

    // Whether the entered PIN lets the operator leave the kiosk: checked against the digest
    // on the worker pool (or against a PIN set in this run whose digest is still being made).
    QCoro::Task<bool> verifyKioskPin(QString entered);
    // "" when the kiosk may start, else why not. Its exit PIN can always be checked now.
    QCoro::Task<QString> kioskLaunchRefusal();
    // How many digits the exit PIN has.
    [[nodiscard]] int kioskPinLength() const
    {
        return m_kioskPinJustSet ? int(m_kioskPinJustSet->size()) : kioskPinDigest.get().length;
    }
    // Sets a new exit PIN: checked at once, its digest made on the worker pool and stored.
    void changeKioskPin(const QString &pin);

    // --- state ---------------------------------------------------------------------------

    Signal<bool> autoprint{printSettings::autoprintDefault};
    Signal<bool> debugMode{printSettings::debugModeDefault};
    Signal<MarginConfig> defaultMargins;
    Signal<bool> quickStartSeen{printSettings::quickStartSeenDefault};
    Signal<std::vector<Printer>> printers;
    Signal<std::optional<Printer>> selectedPrinter;
    Signal<ConfirmationPrintMode> confirmationPrintMode{printSettings::confirmationPrintModeDefault};
    // The enabled sizes of the selected printer; refetched when the selection changes.
    Resource<PrintSizeMap> printSizes;
    // What the exit check needs (stored as "kioskPinDigest"); the PIN itself is never kept.
    Signal<PinDigest> kioskPinDigest;
    Signal<KioskPhotoSource> kioskPhotoSource{printSettings::kioskPhotoSourceDefault};
    Signal<std::optional<QString>> kioskSelectedEventcode;
    Signal<std::optional<QString>> kioskIdleVideoPath;
    Signal<int> kioskSlideshowInterval{printSettings::kioskSlideshowIntervalDefault};
    Signal<int> kioskInactivityTimeout{printSettings::kioskInactivityTimeoutDefault};
    Signal<bool> kioskSlideshowEnabled{printSettings::kioskSlideshowEnabledDefault};

    // User-facing printer news (text, isError) for C++; the views get printerMessage().
    std::function<void(const QString &message, bool isError)> onMessage;
    // The pool controller, set by start-up; owned by the provider scope.
    QPointer<PrintPoolController> poolController;

    [[nodiscard]] const QString &appVersion() const { return m_appVersion; }
    [[nodiscard]] const Options &options() const { return m_options; }
    // The photos in the CPU stages now (and at most so far).
    [[nodiscard]] const PrintWorkGate &workGate() const { return *m_workGate; }

    // Copies the per-printer settings of oldName to newName (one transaction): option
    // records and the disabled sizes only where newName has none; the modified flag and the
    // rotation flags replace newName's.
    QCoro::Task<void> migrateSettings(QString oldName, QString newName);

    // Starts the test page policy for the printer (also used by tracking).
    QCoro::Task<void> maybeConfirmationPrint(Printer printer);

Q_SIGNALS:
    void autoprintChanged();
    void debugModeChanged();
    void quickStartSeenChanged();
    void defaultMarginsChanged();
    void printersChanged();
    void selectedPrinterChanged();
    void confirmationPrintModeChanged();
    void printSizesChanged();
    void kioskPinChanged();
    void kioskPhotoSourceChanged();
    void kioskSelectedEventcodeChanged();
    void kioskIdleVideoPathChanged();
    void kioskSlideshowIntervalChanged();
    void kioskInactivityTimeoutChanged();
    void kioskSlideshowEnabledChanged();
    // Printer news for the operator (a snack bar): reconnected, auto-selected, ...
    void printerMessage(const QString &text, bool isError);

private:
    struct InitialState;

    // The property accessors of the views (print_controller_qml.cpp).
    void forwardNotifications();
    [[nodiscard]] bool autoprintValue() const { return autoprint.get(); }
    void setAutoprint(bool value) { autoprint.set(value); }
    [[nodiscard]] bool debugModeValue() const { return debugMode.get(); }
    void setDebugMode(bool value) { debugMode.set(value); }
    [[nodiscard]] bool quickStartSeenValue() const { return quickStartSeen.get(); }
    void setQuickStartSeen(bool value) { quickStartSeen.set(value); }
    [[nodiscard]] QVariantMap defaultMarginsValue() const;
    void setDefaultMargins(const QVariantMap &value);
    [[nodiscard]] QVariantList printersValue() const;
    [[nodiscard]] QVariant selectedPrinterValue() const;
    [[nodiscard]] QString selectedPrinterName() const;
    [[nodiscard]] QString confirmationPrintModeValue() const;
    void setConfirmationPrintMode(const QString &name);
    [[nodiscard]] QVariantMap printSizesValue() const;
    [[nodiscard]] bool printSizesLoading() const { return printSizes.isLoading(); }
    [[nodiscard]] QString printSizesError() const { return printSizes.error(); }
    [[nodiscard]] QString kioskPhotoSourceValue() const;
    void setKioskPhotoSource(const QString &name);
    [[nodiscard]] QString kioskSelectedEventcodeValue() const { return kioskSelectedEventcode.get().value_or(QString()); }
    void setKioskSelectedEventcode(const QString &code);
    [[nodiscard]] QString kioskIdleVideoPathValue() const { return kioskIdleVideoPath.get().value_or(QString()); }
    void setKioskIdleVideoPath(const QString &path);
    [[nodiscard]] int kioskSlideshowIntervalValue() const { return kioskSlideshowInterval.get(); }
    void setKioskSlideshowInterval(int seconds) { kioskSlideshowInterval.set(seconds); }
    [[nodiscard]] int kioskInactivityTimeoutValue() const { return kioskInactivityTimeout.get(); }
    void setKioskInactivityTimeout(int seconds) { kioskInactivityTimeout.set(seconds); }
    [[nodiscard]] bool kioskSlideshowEnabledValue() const { return kioskSlideshowEnabled.get(); }
    void setKioskSlideshowEnabled(bool value) { kioskSlideshowEnabled.set(value); }

    PrintController(std::shared_ptr<db::Database> db, std::shared_ptr<Analytics> analytics, InitialState state,
                    Options options);

    enum class PhotoOutcome { printed, skipped, noPrinter };

    qint64 now() const;
    QCoro::Task<PrintSizeMap> fetchPrintSizes();
    // A printer's enabled sizes per mode (its driver's sizes less the ones switched off).
    QCoro::Task<PrintSizeMap> printSizesFor(Printer printer, bool logSizes);
    // The print sizes once the first load has finished; throws the resource's error.
    QCoro::Task<std::optional<PrintSizeMap>> resolvedPrintSizes();
    QCoro::Task<DpiPair> dpiFor(const Printer &printer, bool store);
    // dpiFor; a print that follows its CUPS job waits for a CUPS that does not answer.
    QCoro::Task<DpiPair> dpiOnceCupsAnswers(Printer printer, const PrintOptions &options);
    // One turn of waiting for CUPS to answer again after it did not (reason); throws that
    // reason once the print may wait no longer, or when it may not wait at all.
    QCoro::Task<void> waitForCupsAgain(QString reason, std::chrono::steady_clock::time_point since, bool firstWait,
                                       const PrintOptions &options);
    // Runs attempt until CUPS answers it: while CUPS cannot be reached, a print that follows its
    // CUPS job waits (waitForCupsAgain) and tries again. None when, after a wait, wanted (when
    // set) says the print was withdrawn.
    template<typename T>
    QCoro::Task<std::optional<T>> onceCupsAnswers(const std::function<QCoro::Task<T>()> &attempt,
                                                  const std::function<bool()> &wanted, const PrintOptions &options);
    // Hands the file to CUPS and answers the CUPS job id; none when the caller withdrew the
    // print meanwhile. A print that follows its CUPS job waits for a CUPS that does not
    // answer, and never hands over twice a job an unanswered attempt may have delivered.
    QCoro::Task<std::optional<int>> handToCups(int copies, QString file, PrintMode mode,
                                               std::optional<PrintOrientation> orientation, PrintSize size,
                                               Printer printer, MarginConfig margins, const PrintOptions &options,
                                               std::shared_ptr<cups::JobSentAhead> ahead);
    QCoro::Task<PhotoOutcome> printOne(const Photo &photo, int copies, const PrintOptions &options, DpiPair &dpi,
                                       HandOffOrder::Ticket &ticket);
    // One photo on its way through printOne, with its steps.
    struct PhotoPrint;
    bool isDuplicatePrint(const Photo &photo);
    void cleanupRecentlyPrinted();
    void recordPrint(const QString &key);
    QCoro::Task<void> storePrintFacts(const Photo &photo, int copies, const PrintSize &size, PrintMode mode);

    QCoro::Task<void> handlePrinterChanges(QList<PrinterChange> changes, std::vector<Printer> newList);
    void sendMessage(const QString &message);
    void startConfirmationPrint(const Printer &printer);
    // A write of a setting under way: done finishes when it is over, failure then holds why
    // it failed (none when it was stored).
    struct SettingWrite {
        QFuture<void> done;
        std::shared_ptr<std::optional<QString>> failure;
    };

    void installWriteBacks();
    // Installs the setting's write-back: write(value) starts the write of the value, or
    // answers none when there is nothing to store.
    template<typename T, typename Write>
    void persist(Signal<T> &setting, Write write);
    SettingWrite writeSetting(const QString &key, db::Json value);
    SettingWrite deleteSetting(const QString &key);
    // Runs the write detached (a failure is logged with the prefix) and answers its outcome.
    SettingWrite startSettingWrite(QCoro::Task<void> write, QString failurePrefix);
    // Sets the setting and waits for the write its own write-back starts (the operations above).
    template<typename T>
    QCoro::Task<void> storeSetting(Signal<T> &setting, T value);

    // While storeSetting sets a setting: that setting, and the write its write-back started.
    const SignalBase *m_settingBeingStored = nullptr;
    std::optional<SettingWrite> m_startedSettingWrite;

    std::shared_ptr<db::Database> m_db;
    std::shared_ptr<Analytics> m_analytics;
    Options m_options;
    QString m_appVersion;
    QMap<QString, QString> m_autoSpoof;
    QHash<QString, qint64> m_confirmationCooldown;  // normalised name -> time of the last attempt
    QSet<QString> m_confirmedPrinters;               // normalised names that got a page this run
    QHash<QString, qint64> m_recentlyPrinted;        // de-duplication key -> time recorded
    QHash<QString, DpiPair> m_dpiCache;              // exact printer name -> resolution
    std::shared_ptr<PrintWorkGate> m_workGate;       // photos in the CPU stages
    std::shared_ptr<HandOffOrder> m_handOffOrder;    // the order photos reach CUPS in
    bool m_refreshing = false;
    bool m_disposed = false;
    // The saved printer was not found at start: the first write-back keeps its record.
    bool m_keepSavedSelection = false;
    // A PIN set in this run until its digest is made (so it opens the kiosk at once).
    std::optional<QString> m_kioskPinJustSet;
    quint64 m_kioskPinChanges = 0;
    // Where the digest came from at start: a new one to store (not when the keyring that may
    // hold the operator's PIN could not be reached), and a keyring item to remove once it is.
    bool m_storeKioskPinDigest = true;
    bool m_removeKioskPinItem = false;
    QList<QMetaObject::Connection> m_effects;
    QTimer m_pollTimer;
};

} // namespace halvex
