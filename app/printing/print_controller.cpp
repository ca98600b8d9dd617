/*
 * Loads the saved print settings, picks the starting printer and keeps both in signals that are
 * written back to the database when they change. create() gathers everything asynchronously in an
 * InitialState, because the constructor cannot wait; the constructor then fills the signals,
 * installs the write-backs, loads the paper sizes and starts the poll timer. Setters that must
 * report a failed save go through storeSetting, which finds the write its own change started.
 * Coroutines can outlive the controller, so they hold a QPointer or their own database handle
 * where they go on after a wait. dispose() cuts the effects and stops the timer.
 */
#include "printing/print_controller.h"

#include <QPromise>
#include <qcoro/qcorofuture.h>
#include "platform/worker_pool.h"

#include "services/analytics.h"
#include "printing/image/pixel_buffer_pool.h"
#include "printing/print_pool_controller.h"
#include "printing/print_settings.h"
#include "platform/allocator.h"
#include "models/number_format.h"
#include "platform/async.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "printing/printers.h"
#include "services/remote_config.h"

#include <QDateTime>
#include <qcoro/qcorosignal.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace halvex {

namespace {

const QString &settingsStore = printSettings::store;

// A missing record and one of another JSON type both come back as nothing, so callers fall back on
// their default with value_or instead of meeting a conversion error.
std::optional<bool> readBool(const db::Value &value)
{
    if (value && value->is_boolean())
        return value->get<bool>();
    return std::nullopt;
}

std::optional<QString> readText(const db::Value &value)
{
    if (value && value->is_string())
        return QString::fromStdString(value->get<std::string>());
    return std::nullopt;
}

std::optional<int> readInt(const db::Value &value)
{
    // Numbers with a fraction are refused, and so are integers that do not fit an int:
    // 3,000,000,000 gives nothing rather than a wrapped negative value.
    if (value && value->is_number_integer()) {
        const auto v = value->get<qint64>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return int(v);
    }
    return std::nullopt;
}

// A JSON value as text: strings as they are, anything else in its JSON form.
QString jsonText(const db::Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// The digest of a PIN, made on the worker pool.
QCoro::Task<PinDigest> digestOf(QString pin)
{
    // The lambda holds its own copy of the PIN, so the work on the pool does not depend on the
    // caller's string.
    QCoro::Task<PinDigest> digesting = onWorkerPool([pin] { return PinDigest::of(pin); });
    co_return co_await std::move(digesting);
}

MarginConfig zeroPageMargins()
{
    return MarginConfig{.topMm = 0.0, .bottomMm = 0.0, .leftMm = 0.0, .rightMm = 0.0};
}

bool isConnected(const Printer &p)
{
    return isUsable(p.status);
}

// The settings create() reads before it lists the printers, in the order it reads them.
struct SavedChoices {
    std::optional<QString> printerName;
    std::optional<bool> autoprint;
    std::optional<bool> debugMode;
    // Kept as raw JSON, since resetOldDefaultMargins may still discard it before
    // defaultMarginsFrom parses it.
    db::Value defaultMargins;
    std::optional<bool> quickStartSeen;
    std::optional<QString> confirmationPrintMode;
};

} // namespace

// Everything the constructor needs, collected before a controller exists. The initial values are
// the defaults, and they remain for settings that have no usable record.
struct PrintController::InitialState {
    QMap<QString, QString> autoSpoof;
    std::optional<Printer> selectedPrinter;
    std::vector<Printer> printers;
    bool autoprint = printSettings::autoprintDefault;
    bool debugMode = printSettings::debugModeDefault;
    MarginConfig defaultMargins;
    bool quickStartSeen = printSettings::quickStartSeenDefault;
    ConfirmationPrintMode confirmationPrintMode = printSettings::confirmationPrintModeDefault;
    PinDigest kioskPinDigest;
    // False in two cases: the digest came from the database and needs no rewriting, or it is the
    // default made while the keyring gave no answer. installWriteBacks then stores a digest when
    // it changes, not at the start.
    bool storeKioskPinDigest = false;
    // Set when the PIN came out of the keyring. The item is deleted after the digest has been
    // stored, so a failed write does not lose the PIN.
    bool removeKioskPinItem = false;
    KioskPhotoSource kioskPhotoSource = printSettings::kioskPhotoSourceDefault;
    std::optional<QString> kioskSelectedEventcode;
    std::optional<QString> kioskIdleVideoPath;
    int kioskSlideshowInterval = printSettings::kioskSlideshowIntervalDefault;
    int kioskInactivityTimeout = printSettings::kioskInactivityTimeoutDefault;
    bool kioskSlideshowEnabled = printSettings::kioskSlideshowEnabledDefault;
    QString appVersion;
    // Set when a printer name is saved but no listed printer matches it; the empty selection at
    // the start then leaves the saved name in the database.
    bool keepSavedSelection = false;

    // The steps of create() that fill the state.
    void takeSavedChoices(const SavedChoices &saved);
    // The stored digest; else the PIN an earlier installation kept in the keyring or in the
    // settings, carried over; else the default. While no keyring can be reached the default
    // applies without being stored, so that a PIN the keyring may hold is carried over later.
    QCoro::Task<void> readKioskPin(const std::shared_ptr<db::Database> &db, const Options &options);
    QCoro::Task<void> readKioskSettings(const std::shared_ptr<db::Database> &db);
    // The saved printer, connected or not, else a connected one of a similar name, else the
    // only connected printer when none was saved; answers the saved name a similar one replaces.
    std::optional<QString> chooseInitialPrinter(const std::optional<QString> &savedName);
};

namespace {

QCoro::Task<SavedChoices> readSavedChoices(const std::shared_ptr<db::Database> &db)
{
    SavedChoices saved;
    saved.printerName = readText(co_await db->get(settingsStore, printSettings::selectedPrinterKey));
    saved.autoprint = readBool(co_await db->get(settingsStore, printSettings::autoprintKey));
    saved.debugMode = readBool(co_await db->get(settingsStore, printSettings::debugModeKey));
    saved.defaultMargins = co_await db->get(settingsStore, printSettings::defaultMarginsKey);
    saved.quickStartSeen = readBool(co_await db->get(settingsStore, printSettings::quickStartSeenKey));
    saved.confirmationPrintMode = readText(co_await db->get(settingsStore, printSettings::confirmationPrintModeKey));
    co_return saved;
}

// When CUPS cannot be asked at all the printers are unknown; that is no reason to
// give up the saved choice, which tracking picks up once the printer is listed.
QCoro::Task<std::vector<Printer>> listPrintersIfReachable()
{
    auto listed = co_await Printers::instance().tryList();
    if (!listed)
        log::debug(QStringLiteral("[print] CUPS is not reachable; printers unknown for now"));
    // From here on an unreachable CUPS looks like an empty list. With a saved name,
    // chooseInitialPrinter answers that by setting keepSavedSelection.
    co_return listed.value_or(std::vector<Printer>{});
}

// The remote configuration's spoofed sizes: "WxH" -> "W2xH2".
QMap<QString, QString> autoSpoofSizes(const std::shared_ptr<RemoteConfig> &remoteConfig)
{
    // Without a remote configuration, or when the entry is no JSON object, the map stays empty.
    // Values that are not strings are kept as their JSON text.
    QMap<QString, QString> sizes;
    if (remoteConfig) {
        const std::optional<db::Json> spoof = remoteConfig->get(QStringLiteral("autoSpoofSizes"));
        if (spoof && spoof->is_object()) {
            for (auto it = spoof->begin(); it != spoof->end(); ++it)
                sizes.insert(QString::fromStdString(it.key()), jsonText(it.value()));
        }
    }
    return sizes;
}

// Default margins stored before their version 1 were not zero: they are reset once.
QCoro::Task<db::Value> resetOldDefaultMargins(const std::shared_ptr<db::Database> &db, db::Value margins)
{
    const std::optional<int> marginsVersion =
        readInt(co_await db->get(settingsStore, printSettings::defaultMarginsVersionKey));
    // A missing version counts as 0, so a fresh database passes through here too and gets version
    // 1; margins saved later are then left alone.
    if (marginsVersion.value_or(0) < 1) {
        if (margins) {
            // The old margins go before the version is written. If the start is interrupted
            // between the two, the next one repeats the reset; the other order could leave old
            // margins behind that count as current.
            co_await db->remove(settingsStore, printSettings::defaultMarginsKey);
            log::info(QStringLiteral("[Migration] Reset default margins from old non-zero values to zero"));
        }
        co_await db->put(settingsStore, printSettings::defaultMarginsVersionKey, 1);
        // The value was read before the record was removed, so it must be dropped here as well;
        // defaultMarginsFrom turns the empty value into zero margins.
        margins.reset();
    }
    co_return margins;
}

MarginConfig defaultMarginsFrom(const db::Value &margins)
{
    // Zero margins are set first and replaced when parsing succeeds. A throwing fromJson skips the
    // assignment, so a damaged record costs the saved margins but not the start.
    MarginConfig config = zeroPageMargins();
    if (margins && margins->is_object()) {
        try {
            config = MarginConfig::fromJson(*margins);
        } catch (const std::exception &e) {
            log::info(QStringLiteral("[print] Stored default margins unreadable, using zero margins: ") +
                      QString::fromUtf8(e.what()));
        }
    }
    return config;
}

// A saved printer found under a new name takes its settings along.
QCoro::Task<void> migrateRenamedPrinter(PrintController &controller, const QString &oldName)
{
    if (!controller.selectedPrinter.get())
        co_return;
    // Copied before the wait, because the selection can change while the migration runs and the
    // log line must name the printer that was migrated to.
    const QString newName = controller.selectedPrinter.get()->name;
    try {
        co_await controller.migrateSettings(oldName, newName);
        log::info(QStringLiteral("[AutoSelect] Startup fuzzy match: ") + oldName + QStringLiteral(" -> ") + newName);
    } catch (const std::exception &e) {
        // A failed migration is logged and swallowed: the controller already exists and create()
        // still hands it out.
        log::info(QStringLiteral("[AutoSelect] Settings migration failed: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace


void PrintController::InitialState::takeSavedChoices(const SavedChoices &saved)
{
    autoprint = saved.autoprint.value_or(autoprint);
    debugMode = saved.debugMode.value_or(debugMode);
    quickStartSeen = saved.quickStartSeen.value_or(quickStartSeen);
    // Two fallbacks lead to the default: no saved name at all, and a name that
    // confirmationPrintModeFromName does not recognise.
    confirmationPrintMode =
        saved.confirmationPrintMode
            ? confirmationPrintModeFromName(*saved.confirmationPrintMode).value_or(printSettings::confirmationPrintModeDefault)
            : printSettings::confirmationPrintModeDefault;
}

// Looks for the PIN in a fixed order: stored digest, keyring, the old settings record, the
// default. The first one found wins, and a readable digest ends the search before the keyring is
// asked. Besides the digest it sets the two flags that tell installWriteBacks whether to store it
// and whether to clear the keyring item.
QCoro::Task<void> PrintController::InitialState::readKioskPin(const std::shared_ptr<db::Database> &db,
                                                              const Options &options)
{
    const db::Value stored = co_await db->get(settingsStore, printSettings::kioskPinDigestKey);
    if (stored) {
        if (const std::optional<PinDigest> digest = PinDigest::fromJson(*stored)) {
            kioskPinDigest = *digest;
            co_return;
        }
        log::info(QStringLiteral("[print] The stored kiosk PIN digest is unreadable; the default PIN applies"));
    }
    std::optional<QString> pin;
    // Tells apart two ways of having no PIN: a keyring that answered without one, and a keyring
    // that could not be asked. Errors other than CredentialStoreError are not caught here and end
    // create().
    bool keyringReached = true;
    try {
        pin = co_await CredentialStore::instance().read(options.kioskPinItem);
        removeKioskPinItem = pin.has_value();
    } catch (const CredentialStoreError &e) {
        keyringReached = false;
        log::debug(QStringLiteral("[print] No keyring to carry a kiosk PIN over from: ") + QString::fromUtf8(e.what()));
    }
    if (!pin) {
        const db::Value leftover = co_await db->get(settingsStore, printSettings::kioskPinKey);
        // jsonText also covers a PIN saved as a number: 1234 becomes the text "1234".
        if (leftover && !leftover->is_null())
            pin = jsonText(*leftover);
    }
    // Stored when a PIN was found, when the keyring answered that it has none, or when an
    // unreadable digest needs replacing. What remains is an unreachable keyring with no record in
    // the settings.
    storeKioskPinDigest = pin || keyringReached || stored;
    const QString chosen = pin.value_or(options.defaultKioskPin);
    QCoro::Task<PinDigest> digesting = digestOf(chosen);
    kioskPinDigest = co_await std::move(digesting);
    if (pin)
        log::info(QStringLiteral("[print] Kiosk PIN carried over into the settings as a digest"));
}

QCoro::Task<void> PrintController::InitialState::readKioskSettings(const std::shared_ptr<db::Database> &db)
{
    const std::optional<QString> source = readText(co_await db->get(settingsStore, printSettings::kioskPhotoSourceKey));
    // An unknown source name is treated like a missing one and gives the default.
    kioskPhotoSource = source ? kioskPhotoSourceFromName(*source).value_or(printSettings::kioskPhotoSourceDefault)
                              : printSettings::kioskPhotoSourceDefault;
    kioskSelectedEventcode = readText(co_await db->get(settingsStore, printSettings::kioskSelectedEventcodeKey));
    kioskIdleVideoPath = readText(co_await db->get(settingsStore, printSettings::kioskIdleVideoPathKey));
    // The fallback is the member's own initial value, so a missing or mistyped number leaves the
    // default in place; the next two settings work the same way.
    kioskSlideshowInterval =
        readInt(co_await db->get(settingsStore, printSettings::kioskSlideshowIntervalKey)).value_or(kioskSlideshowInterval);
    kioskInactivityTimeout =
        readInt(co_await db->get(settingsStore, printSettings::kioskInactivityTimeoutKey)).value_or(kioskInactivityTimeout);
    kioskSlideshowEnabled =
        readBool(co_await db->get(settingsStore, printSettings::kioskSlideshowEnabledKey)).value_or(kioskSlideshowEnabled);
}

std::optional<QString> PrintController::InitialState::chooseInitialPrinter(const std::optional<QString> &savedName)
{
    std::vector<Printer> connected;
    for (const Printer &p : printers) {
        if (isConnected(p))
            connected.push_back(p);
    }
    std::optional<QString> renamedFrom;
    if (savedName) {
        // Exact names are tried among the connected printers first and in the whole list second.
        // The order counts when a name is listed twice and one of the entries is connected.
        for (const Printer &p : connected) {
            if (p.name == *savedName) {
                selectedPrinter = p;
                break;
            }
        }
        if (!selectedPrinter) {
            for (const Printer &p : printers) {
                if (p.name == *savedName) {
                    selectedPrinter = p;
                    break;
                }
            }
        }
        if (!selectedPrinter) {
            for (const Printer &p : connected) {
                // A similar name is accepted from a connected printer and the first match wins.
                // The old name is answered so that create() can move its settings to the new one.
                if (isSamePrinter(p.name, *savedName)) {
                    selectedPrinter = p;
                    renamedFrom = savedName;
                    break;
                }
            }
        }
        keepSavedSelection = !selectedPrinter;
    } else if (connected.size() == 1) {
        selectedPrinter = connected.front();
    }
    return renamedFrom;
}

QCoro::Task<std::unique_ptr<PrintController>> PrintController::create(std::shared_ptr<Analytics> analytics,
                                                                      QString appVersion,
                                                                      std::shared_ptr<RemoteConfig> remoteConfig,
                                                                      std::shared_ptr<db::Database> db)
{
    Options defaults;  // named before the await: README, Conventions
    co_return co_await create(std::move(analytics), std::move(appVersion), std::move(remoteConfig), std::move(db),
                              std::move(defaults));
}

// Settings, printers, margins, the kiosk, the initial printer; then the controller.
QCoro::Task<std::unique_ptr<PrintController>> PrintController::create(std::shared_ptr<Analytics> analytics,
                                                                      QString appVersion,
                                                                      std::shared_ptr<RemoteConfig> remoteConfig,
                                                                      std::shared_ptr<db::Database> db,
                                                                      Options options)
{
    // The order of the steps matters: the printers must be listed before the initial one is
    // chosen, and the margins must be checked for their version before they are parsed. The
    // database handle is moved away in the constructor call, after its last use here.
    InitialState state;
    state.appVersion = std::move(appVersion);
    QCoro::Task<SavedChoices> readingChoices = readSavedChoices(db);
    const SavedChoices saved = co_await std::move(readingChoices);
    state.takeSavedChoices(saved);
    QCoro::Task<std::vector<Printer>> listing = listPrintersIfReachable();
    state.printers = co_await std::move(listing);
    state.autoSpoof = autoSpoofSizes(remoteConfig);
    QCoro::Task<db::Value> resettingMargins = resetOldDefaultMargins(db, saved.defaultMargins);
    const db::Value margins = co_await std::move(resettingMargins);
    state.defaultMargins = defaultMarginsFrom(margins);
    QCoro::Task<void> readingPin = state.readKioskPin(db, options);
    co_await std::move(readingPin);
    QCoro::Task<void> readingKiosk = state.readKioskSettings(db);
    co_await std::move(readingKiosk);
    const std::optional<QString> renamedFrom = state.chooseInitialPrinter(saved.printerName);

    std::unique_ptr<PrintController> controller(
        new PrintController(std::move(db), std::move(analytics), std::move(state), std::move(options)));
    // Runs after the construction because migrateSettings belongs to the controller, which by then
    // has the new printer selected. The caller receives the controller once the migration is over.
    if (renamedFrom) {
        QCoro::Task<void> migrating = migrateRenamedPrinter(*controller, *renamedFrom);
        co_await std::move(migrating);
    }
    co_return controller;
}

// The signals are filled before notifications and write-backs are connected. The other way round,
// write-backs could put initial values over the saved settings. The flags copied into members must
// be there too, since installWriteBacks decides by them.
PrintController::PrintController(std::shared_ptr<db::Database> db, std::shared_ptr<Analytics> analytics,
                                 InitialState state, Options options)
    : selectedPrinter(state.selectedPrinter)
    , printSizes([this]() { return fetchPrintSizes(); })
    , m_db(std::move(db))
    , m_analytics(std::move(analytics))
    , m_options(std::move(options))
    , m_appVersion(std::move(state.appVersion))
    , m_autoSpoof(std::move(state.autoSpoof))
    , m_keepSavedSelection(state.keepSavedSelection)
    , m_storeKioskPinDigest(state.storeKioskPinDigest)
    , m_removeKioskPinItem(state.removeKioskPinItem)
{
    // A photosAtOnce of 0 or less means one photo for each worker thread.
    m_workGate = std::make_shared<PrintWorkGate>(
        m_options.photosAtOnce > 0 ? m_options.photosAtOnce : workerThreadCount(), m_options.decodedPixelBudget);
    // After a burst the freed pixels and PNG bands go back to the system, not only to malloc,
    // and so do the pixel buffers kept for the next photo.
    m_workGate->setOnEmpty([] {
        startDetachedOnWorkerPool([] {
            // The pooled buffers are released first, so that their memory is among what
            // releaseFreedMemory can give back. The lambdas capture nothing and so do not need the
            // controller to be alive.
            imaging::releasePooledBuffers();
            releaseFreedMemory();
        });
    });
    m_handOffOrder = std::make_shared<HandOffOrder>();
    printers.set(std::move(state.printers));
    autoprint.set(state.autoprint);
    debugMode.set(state.debugMode);
    defaultMargins.set(state.defaultMargins);
    quickStartSeen.set(state.quickStartSeen);
    confirmationPrintMode.set(state.confirmationPrintMode);
    kioskPinDigest.set(state.kioskPinDigest);
    kioskPhotoSource.set(state.kioskPhotoSource);
    kioskSelectedEventcode.set(state.kioskSelectedEventcode);
    kioskIdleVideoPath.set(state.kioskIdleVideoPath);
    kioskSlideshowInterval.set(state.kioskSlideshowInterval);
    kioskInactivityTimeout.set(state.kioskInactivityTimeout);
    kioskSlideshowEnabled.set(state.kioskSlideshowEnabled);

    forwardNotifications();
    installWriteBacks();
    // Only that first write-back keeps the record of a saved printer that was not found; from
    // here on an empty selection is the operator's (or tracking's) and forgets it.
    m_keepSavedSelection = false;

    // The sizes follow the selection.
    m_effects.append(onChange(selectedPrinter, this, [this]() { printSizes.start(); }));
    // The selection was set before the effect above existed, so the first load has to be started
    // by hand.
    printSizes.start();

    m_pollTimer.setInterval(m_options.pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, [this]() { startDetached(refreshAsync(), {}, QStringLiteral("print_controller@refresh")); });
    m_pollTimer.start();
}

PrintController::~PrintController()
{
    dispose();
}

// Connects a setting to its write and keeps the connection in m_effects, so that dispose() ends
// it. The write function may answer nothing, which means that the change needs no database access.
template<typename T, typename Write>
void PrintController::persist(Signal<T> &setting, Write write)
{
    m_effects.append(writeBack(setting, this, [this, &setting, write](const T &value) {
        std::optional<SettingWrite> started = write(value);
        // A setting operation waits for the write of its own set, not for any other.
        if (&setting == m_settingBeingStored)
            m_startedSettingWrite = std::move(started);
    }));
}

void PrintController::installWriteBacks()
{
    persist(autoprint, [this](bool v) { return writeSetting(printSettings::autoprintKey, v); });
    // The record holds the printer's name alone. A selection writes it and an empty selection
    // deletes it, except while m_keepSavedSelection is set, when the record is left untouched.
    persist(selectedPrinter, [this](const std::optional<Printer> &p) -> std::optional<SettingWrite> {
        if (p)
            return writeSetting(printSettings::selectedPrinterKey, p->name.toStdString());
        if (!m_keepSavedSelection)
            return deleteSetting(printSettings::selectedPrinterKey);
        return std::nullopt;
    });
    persist(debugMode, [this](bool v) { return writeSetting(printSettings::debugModeKey, v); });
    persist(defaultMargins,
            [this](const MarginConfig &m) { return writeSetting(printSettings::defaultMarginsKey, m.toJson()); });
    persist(quickStartSeen, [this](bool v) { return writeSetting(printSettings::quickStartSeenKey, v); });
    persist(confirmationPrintMode, [this](ConfirmationPrintMode m) {
        return writeSetting(printSettings::confirmationPrintModeKey, nameOf(m).toStdString());
    });
    auto saveDigest = [this](const PinDigest &digest) {
        m_storeKioskPinDigest = true;
        SettingWrite write = writeSetting(printSettings::kioskPinDigestKey, digest.toJson());
        // Once the digest is stored, the PIN in the clear goes: an earlier installation's
        // record, and the keyring item it was carried over from.
        const bool removeItem = std::exchange(m_removeKioskPinItem, false);
        // The values are passed as parameters, not captured: parameters are copied into the
        // coroutine, while captures would die with the temporary lambda at the first wait. The
        // coroutine also owns its database handle, so the cleanup can finish after the controller
        // is gone.
        startDetached(
            [](QFuture<void> written, std::shared_ptr<std::optional<QString>> failure, std::shared_ptr<db::Database> db,
               QString item, bool removeItem) -> QCoro::Task<void> {
                co_await written;
                // The future finishes after a failed write as well, so the failure must be looked
                // at before the old PIN is deleted; otherwise neither form of it might remain.
                if (failure && *failure)
                    co_return;
                co_await db->remove(settingsStore, printSettings::kioskPinKey);
                if (removeItem)
                    co_await CredentialStore::instance().remove(item);
            }(write.done, write.failure, m_db, m_options.kioskPinItem, removeItem),
            QStringLiteral("[print] Old kiosk PIN not removed: "));
        return std::optional<SettingWrite>(std::move(write));
    };
    // A default made while the keyring could not be asked is not stored: a PIN it holds is
    // carried over at a later start.
    if (m_storeKioskPinDigest)
        persist(kioskPinDigest, saveDigest);
    else
        m_effects.append(onChange(kioskPinDigest, this, [this, saveDigest]() { saveDigest(kioskPinDigest.get()); }));
    persist(kioskPhotoSource, [this](KioskPhotoSource s) {
        return writeSetting(printSettings::kioskPhotoSourceKey, nameOf(s).toStdString());
    });
    // An empty choice deletes the record instead of storing a null, so the next start reads it as
    // not set. The video path below works the same way.
    persist(kioskSelectedEventcode, [this](const std::optional<QString> &code) {
        return code ? writeSetting(printSettings::kioskSelectedEventcodeKey, code->toStdString())
                    : deleteSetting(printSettings::kioskSelectedEventcodeKey);
    });
    persist(kioskIdleVideoPath, [this](const std::optional<QString> &path) {
        return path ? writeSetting(printSettings::kioskIdleVideoPathKey, path->toStdString())
                    : deleteSetting(printSettings::kioskIdleVideoPathKey);
    });
    persist(kioskSlideshowInterval, [this](int v) { return writeSetting(printSettings::kioskSlideshowIntervalKey, v); });
    persist(kioskInactivityTimeout, [this](int v) { return writeSetting(printSettings::kioskInactivityTimeoutKey, v); });
    persist(kioskSlideshowEnabled, [this](bool v) { return writeSetting(printSettings::kioskSlideshowEnabledKey, v); });
}

PrintController::SettingWrite PrintController::writeSetting(const QString &key, db::Json value)
{
    // Database, key and value are parameters of the coroutine and so live in its frame; the write
    // can go on after this call returns and after the controller is destroyed.
    return startSettingWrite([](std::shared_ptr<db::Database> db, QString key, db::Json value) -> QCoro::Task<void> {
                                 co_await db->put(settingsStore, key, std::move(value));
                             }(m_db, key, std::move(value)),
                             QStringLiteral("[print] Setting \"%1\" not saved: ").arg(key));
}

PrintController::SettingWrite PrintController::deleteSetting(const QString &key)
{
    return startSettingWrite([](std::shared_ptr<db::Database> db, QString key) -> QCoro::Task<void> {
                                 co_await db->remove(settingsStore, key);
                             }(m_db, key),
                             QStringLiteral("[print] Setting \"%1\" not removed: ").arg(key));
}

// Starts a write that nobody has to wait for and returns two handles to its outcome. The future
// finishes on success and on failure alike; the shared text is filled in the second case. A caller
// must therefore wait for the future first and then check the text.
PrintController::SettingWrite PrintController::startSettingWrite(QCoro::Task<void> write, QString failurePrefix)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    auto failure = std::make_shared<std::optional<QString>>();
    startDetached(
        [](QCoro::Task<void> write, std::shared_ptr<QPromise<void>> done,
           std::shared_ptr<std::optional<QString>> failure) -> QCoro::Task<void> {
            try {
                co_await std::move(write);
            } catch (const std::exception &e) {
                *failure = QString::fromUtf8(e.what());
                // Finished after the text has been set, so whoever wakes up finds it there. The
                // exception is then passed on for startDetached to report with the prefix.
                done->finish();
                throw;
            }
            done->finish();
        }(std::move(write), done, failure),
        std::move(failurePrefix));
    // Taking the future this late is fine even if the write has already ended: the promise is
    // shared and its future then reports finished.
    return SettingWrite{done->future(), failure};
}

// Changes a setting and waits until that change is in the database. The signal changes at once, so
// the interface follows immediately; if the write fails, the old value returns and DatabaseError
// is thrown.
template<typename T>
QCoro::Task<void> PrintController::storeSetting(Signal<T> &setting, T value)
{
    // The controller can be destroyed during the wait, and the signal is one of its members, so it
    // may be touched afterwards only if this pointer is still set.
    QPointer<PrintController> self(this);
    T before = setting.get();
    // Marks the signal just for the duration of set(). This relies on the write-back running
    // inside set(), where persist() compares the address and leaves the started write in
    // m_startedSettingWrite.
    m_settingBeingStored = &setting;
    setting.set(std::move(value));
    m_settingBeingStored = nullptr;
    // Taken out and cleared in one step, so that a later operation cannot pick up this write by
    // mistake.
    const std::optional<SettingWrite> write = std::exchange(m_startedSettingWrite, std::nullopt);
    // None once the write-backs are released.
    if (!write)
        co_return;
    co_await write->done;
    if (!*write->failure)
        co_return;
    bool revert = bool(self);
    // A printer chosen when none was selected stays selected although its name was not saved.
    // Returning to an empty selection would make the write-back delete the record.
    if constexpr (std::is_same_v<T, std::optional<Printer>>)
        revert = revert && before.has_value();
    // This goes through the write-back too and starts another write, of the old value, which is
    // not waited for here.
    if (revert)
        setting.set(std::move(before));
    throw db::DatabaseError((*write->failure)->toStdString());
}

QCoro::Task<void> PrintController::setAutoprintAsync(bool enabled)
{
    return storeSetting(autoprint, enabled);
}

QCoro::Task<void> PrintController::setQuickStartSeenAsync(bool seen)
{
    return storeSetting(quickStartSeen, seen);
}

QCoro::Task<void> PrintController::setDefaultMarginsAsync(MarginConfig margins)
{
    return storeSetting(defaultMargins, std::move(margins));
}

QCoro::Task<void> PrintController::selectPrinterAsync(Printer printer)
{
    // Wrapped first because storeSetting deduces T from both arguments: the signal holds an
    // optional, and a plain Printer would make the deduction fail.
    std::optional<Printer> selection = std::move(printer);
    return storeSetting(selectedPrinter, std::move(selection));
}

// May be called early and again by the destructor; the second call does nothing. After it a
// changed signal is no longer saved, while writes already under way finish on their own database
// handle.
void PrintController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    for (const auto &connection : std::as_const(m_effects))
        disconnect(connection);
    m_effects.clear();
    m_pollTimer.stop();
}

// The new PIN counts at once, while its digest is still being made: until then verifyKioskPin
// compares with the text kept in m_kioskPinJustSet. The counter settles overlapping changes: if
// change 1 finishes its digest after change 2 was made, 1 no longer equals 2 and the older digest
// is dropped.
void PrintController::changeKioskPin(const QString &pin)
{
    m_kioskPinJustSet = pin;
    const quint64 change = ++m_kioskPinChanges;
    Q_EMIT kioskPinChanged();
    QPointer<PrintController> self(this);
    startDetached(
        [](QPointer<PrintController> self, QString pin, quint64 change) -> QCoro::Task<void> {
            QCoro::Task<PinDigest> digesting = digestOf(pin);
            const PinDigest digest = co_await std::move(digesting);
            // The pointer is tested first, since the other two conditions read members through it.
            if (!self || self->m_disposed || change != self->m_kioskPinChanges)
                co_return;  // gone, or a newer PIN was set meanwhile
            // Setting the digest triggers its write-back. The plain text is dropped after that,
            // with no wait in between, so no check can meet the previous digest.
            self->kioskPinDigest.set(digest);
            self->m_kioskPinJustSet.reset();
        }(self, pin, change),
        QStringLiteral("[print] Kiosk PIN not saved: "));
}

QCoro::Task<bool> PrintController::verifyKioskPin(QString entered)
{
    if (entered.isEmpty())
        co_return false;
    // While a new digest is in the making, kioskPinDigest still holds the old one, so the text
    // just set has to decide.
    if (m_kioskPinJustSet)
        co_return entered == *m_kioskPinJustSet;
    const PinDigest digest = kioskPinDigest.get();
    // Digest and entry are copied into the lambda, so the worker thread reads no member of the
    // controller.
    QCoro::Task<bool> checking = onWorkerPool([digest, entered] { return digest.matches(entered); });
    co_return co_await std::move(checking);
}

QCoro::Task<QString> PrintController::kioskLaunchRefusal()
{
    co_return QString();
}

// Counts in microseconds: the system clock's milliseconds are multiplied by 1000, so 5 ms becomes
// 5000. A clock given in the options has to use the same unit.
qint64 PrintController::now() const
{
    if (m_options.clock)
        return m_options.clock();
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// The loader behind printSizes. It copies the selection before waiting, and without a printer it
// answers an empty map rather than an error.
QCoro::Task<PrintSizeMap> PrintController::fetchPrintSizes()
{
    const std::optional<Printer> printer = selectedPrinter.get();
    if (!printer)
        co_return PrintSizeMap{};
    co_return co_await printSizesFor(*printer, true);
}

// Combines the driver's sizes with the operator's list of disabled ones into a list for each mode,
// in the driver's order. logSizes affects the debug output, not the result.
QCoro::Task<PrintSizeMap> PrintController::printSizesFor(Printer printer, bool logSizes)
{
    // Copied before the first wait; the rest of the coroutine uses this handle and no member, so
    // it can finish even if the controller goes away.
    auto db = m_db;
    // The back-end keeps each printer's driver sizes once read.
    const std::vector<PrintSizePtr> sizes = co_await Printers::instance().supportedSizes(printer);
    if (logSizes) {
        log::debug(QStringLiteral("=== Printer Sizes from Driver ==="));
        for (const auto &size : sizes) {
            log::debug(QStringLiteral("  %1: %2x%3mm (ratio: %4)")
                           .arg(size->displayName, formatDouble(size->width), formatDouble(size->height),
                                formatFixed(size->width / size->height, 4)));
        }
    }
    const db::Value record = co_await db->get(QStringLiteral("printer-disabled-sizes"), printer.name);
    QSet<QString> disabled;
    if (logSizes)
        log::debug(QStringLiteral("=== Disabled Sizes ==="));
    if (record && record->is_array()) {
        for (const auto &entry : *record) {
            // Entries that are not strings are skipped, and a record that is no array disables
            // nothing.
            if (entry.is_string()) {
                const QString text = QString::fromStdString(entry.get<std::string>());
                disabled.insert(text);
                if (logSizes)
                    log::debug(QStringLiteral("  ") + text);
            }
        }
    }
    PrintSizeMap map;
    for (const PrintMode mode : {PrintMode::normal, PrintMode::strip}) {
        for (const auto &size : sizes) {
            // Sizes are disabled per mode under the key page size, slash, mode name, so a size
            // switched off for strips can still be offered in normal mode.
            if (disabled.contains(size->pageSize + QLatin1Char('/') + nameOf(mode)))
                continue;
            // The entry for a mode is created by its first size. A mode with all its sizes
            // disabled is absent from the map, so readers have to use find() and be ready for a
            // miss.
            map[mode].append(size);
        }
    }
    if (!logSizes)
        co_return map;
    log::debug(QStringLiteral("=== Enabled Sizes for Normal Mode ==="));
    if (const auto it = map.find(PrintMode::normal); it != map.end()) {
        for (const auto &size : it->second)
            log::debug(QStringLiteral("  %1: %2x%3mm").arg(size->displayName, formatDouble(size->width),
                                                           formatDouble(size->height)));
    }
    co_return map;
}

// Waits while a first load is running and no value exists yet. During a reload the earlier value
// is answered without waiting; a failed load is thrown as PrintError with its text.
QCoro::Task<std::optional<PrintSizeMap>> PrintController::resolvedPrintSizes()
{
    // The first load may still run right after start: wait for it rather than refuse.
    if (printSizes.isLoading() && !printSizes.hasValue()) {
        QPointer<PrintController> self(this);
        co_await qCoro(&printSizes, &SignalBase::changed);
        // A change can be signalled while the load is still running, so the condition is tested
        // again after each one. self comes first because the controller may have gone during the
        // wait.
        while (self && printSizes.isLoading() && !printSizes.hasValue())
            co_await qCoro(&printSizes, &SignalBase::changed);
        if (!self)
            throw PrintError("print controller disposed");
    }
    if (printSizes.state() == ResourceState::failed)
        throw PrintError(printSizes.error().toStdString());
    co_return printSizes.value();
}

// Looked up by printer name; without a boolean record the answer is false, so a printer is not
// rotated until that is switched on. The portrait setting follows the same rule from its own
// store.
QCoro::Task<bool> PrintController::getRotateLandscape(QString printerName)
{
    co_return readBool(co_await m_db->get(QStringLiteral("printer-rotate-landscape"), printerName)).value_or(false);
}

QCoro::Task<bool> PrintController::getRotatePortrait(QString printerName)
{
    co_return readBool(co_await m_db->get(QStringLiteral("printer-rotate-portrait"), printerName)).value_or(false);
}

QCoro::Task<MarginConfig> PrintController::getEffectiveMargins(Printer printer, PrintSize size, PrintMode mode)
{
    // Taken before the wait, so the result rests on the default margins as they were at the time
    // of the call.
    const MarginConfig base = defaultMargins.get();
    const db::Value record = co_await m_db->get(QStringLiteral("printer-options"), recordKey(printer, size, mode));
    // Without a usable record for this combination of printer, size and mode the defaults apply
    // unchanged; otherwise the record's options are merged with them.
    if (!record || !record->is_object())
        co_return base;
    co_return base.mergeWith(MarginConfig::fromUnixOptionsMap(*record));
}

bool PrintController::isPoolModeActive() const
{
    // The pool controller may be unset, which counts as pool mode being off; the test must come
    // before the access.
    return poolController && poolController->poolModeEnabled.get();
}

} // namespace halvex
