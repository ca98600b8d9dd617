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

namespace halvex {

namespace {

const QString &settingsStore = printSettings::store;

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

// The kiosk PIN as stored: the credential store's item, else a record an earlier
// installation left in the settings (also while the store cannot be reached). Throws when
// the credential store cannot be reached and no such record stands in for it.
QCoro::Task<std::optional<QString>> readStoredKioskPin(std::shared_ptr<db::Database> db, QString item)
{
    std::optional<QString> pin;
    std::optional<std::string> unreachable;
    try {
        pin = co_await CredentialStore::instance().read(item);
    } catch (const CredentialStoreError &e) {
        unreachable = e.what();
    }
    if (!pin) {
        const db::Value leftover = co_await db->get(settingsStore, printSettings::kioskPinKey);
        if (leftover && !leftover->is_null())
            pin = jsonText(*leftover);
    }
    if (!pin && unreachable)
        throw CredentialStoreError(*unreachable);
    co_return pin;
}

MarginConfig zeroPageMargins()
{
    return MarginConfig{.topMm = 0.0, .bottomMm = 0.0, .leftMm = 0.0, .rightMm = 0.0};
}

bool isConnected(const Printer &p)
{
    return isUsable(p.status);
}

} // namespace

struct PrintController::InitialState {
    QMap<QString, QString> autoSpoof;
    std::optional<Printer> selectedPrinter;
    std::vector<Printer> printers;
    bool autoprint = printSettings::autoprintDefault;
    bool debugMode = printSettings::debugModeDefault;
    MarginConfig defaultMargins;
    bool quickStartSeen = printSettings::quickStartSeenDefault;
    ConfirmationPrintMode confirmationPrintMode = printSettings::confirmationPrintModeDefault;
    QString kioskPin;
    KioskPhotoSource kioskPhotoSource = printSettings::kioskPhotoSourceDefault;
    std::optional<QString> kioskSelectedEventcode;
    std::optional<QString> kioskIdleVideoPath;
    int kioskSlideshowInterval = printSettings::kioskSlideshowIntervalDefault;
    int kioskInactivityTimeout = printSettings::kioskInactivityTimeoutDefault;
    bool kioskSlideshowEnabled = printSettings::kioskSlideshowEnabledDefault;
    QString appVersion;
    bool keepSavedSelection = false;
    bool kioskPinUnknown = false;
};

QCoro::Task<std::unique_ptr<PrintController>> PrintController::create(std::shared_ptr<Analytics> analytics,
                                                                      QString appVersion,
                                                                      std::shared_ptr<RemoteConfig> remoteConfig,
                                                                      std::shared_ptr<db::Database> db)
{
    Options options;  // named before the await: README, Conventions
    co_return co_await create(std::move(analytics), std::move(appVersion), std::move(remoteConfig), std::move(db),
                              std::move(options));
}

QCoro::Task<std::unique_ptr<PrintController>> PrintController::create(std::shared_ptr<Analytics> analytics,
                                                                      QString appVersion,
                                                                      std::shared_ptr<RemoteConfig> remoteConfig,
                                                                      std::shared_ptr<db::Database> db,
                                                                      Options options)
{
    InitialState state;
    state.appVersion = std::move(appVersion);

    const std::optional<QString> savedName = readText(co_await db->get(settingsStore, printSettings::selectedPrinterKey));
    const std::optional<bool> autoprint = readBool(co_await db->get(settingsStore, printSettings::autoprintKey));
    const std::optional<bool> debugMode = readBool(co_await db->get(settingsStore, printSettings::debugModeKey));
    db::Value margins = co_await db->get(settingsStore, printSettings::defaultMarginsKey);
    const std::optional<bool> quickStart = readBool(co_await db->get(settingsStore, printSettings::quickStartSeenKey));
    const std::optional<QString> confirmation =
        readText(co_await db->get(settingsStore, printSettings::confirmationPrintModeKey));

    // When CUPS cannot be asked at all the printers are unknown; that is no reason to
    // give up the saved choice, which tracking picks up once the printer is listed.
    auto listed = co_await Printers::instance().tryList();
    if (!listed)
        log::debug(QStringLiteral("[print] CUPS is not reachable; printers unknown for now"));
    state.printers = listed.value_or(std::vector<Printer>{});

    state.confirmationPrintMode =
        confirmation ? confirmationPrintModeFromName(*confirmation).value_or(printSettings::confirmationPrintModeDefault)
                     : printSettings::confirmationPrintModeDefault;

    if (remoteConfig) {
        const std::optional<db::Json> spoof = remoteConfig->get(QStringLiteral("autoSpoofSizes"));
        if (spoof && spoof->is_object()) {
            for (auto it = spoof->begin(); it != spoof->end(); ++it)
                state.autoSpoof.insert(QString::fromStdString(it.key()), jsonText(it.value()));
        }
    }

    const std::optional<int> marginsVersion =
        readInt(co_await db->get(settingsStore, printSettings::defaultMarginsVersionKey));
    if (marginsVersion.value_or(0) < 1) {
        if (margins) {
            co_await db->remove(settingsStore, printSettings::defaultMarginsKey);
            log::info(QStringLiteral("[Migration] Reset default margins from old non-zero values to zero"));
        }
        co_await db->put(settingsStore, printSettings::defaultMarginsVersionKey, 1);
        margins.reset();
    }
    state.defaultMargins = zeroPageMargins();
    if (margins && margins->is_object()) {
        try {
            state.defaultMargins = MarginConfig::fromJson(*margins);
        } catch (const std::exception &e) {
            log::info(QStringLiteral("[print] Stored default margins unreadable, using zero margins: ") +
                      QString::fromUtf8(e.what()));
        }
    }

    // A PIN that exists but cannot be read is not replaced by the default: it stays unknown
    // (and stored as it is) until it can be read or the operator sets a new one.
    std::optional<QString> pin;
    try {
        pin = co_await readStoredKioskPin(db, options.kioskPinItem);
    } catch (const std::exception &e) {
        log::info(QStringLiteral("[print] Kiosk PIN not readable from the credential store, left as it is: ") +
                  QString::fromUtf8(e.what()));
        state.kioskPinUnknown = true;
    }
    const std::optional<QString> source = readText(co_await db->get(settingsStore, printSettings::kioskPhotoSourceKey));
    state.kioskPhotoSource = source ? kioskPhotoSourceFromName(*source).value_or(printSettings::kioskPhotoSourceDefault)
                                    : printSettings::kioskPhotoSourceDefault;
    state.kioskSelectedEventcode = readText(co_await db->get(settingsStore, printSettings::kioskSelectedEventcodeKey));
    state.kioskIdleVideoPath = readText(co_await db->get(settingsStore, printSettings::kioskIdleVideoPathKey));
    state.kioskSlideshowInterval =
        readInt(co_await db->get(settingsStore, printSettings::kioskSlideshowIntervalKey)).value_or(state.kioskSlideshowInterval);
    state.kioskInactivityTimeout =
        readInt(co_await db->get(settingsStore, printSettings::kioskInactivityTimeoutKey)).value_or(state.kioskInactivityTimeout);
    state.kioskSlideshowEnabled =
        readBool(co_await db->get(settingsStore, printSettings::kioskSlideshowEnabledKey)).value_or(state.kioskSlideshowEnabled);

    // Initial selection.
    std::vector<Printer> connected;
    for (const Printer &p : state.printers) {
        if (isConnected(p))
            connected.push_back(p);
    }
    std::optional<QString> renamedFrom;
    if (savedName) {
        for (const Printer &p : connected) {
            if (p.name == *savedName) {
                state.selectedPrinter = p;
                break;
            }
        }
        if (!state.selectedPrinter) {
            for (const Printer &p : state.printers) {
                if (p.name == *savedName) {
                    state.selectedPrinter = p;
                    break;
                }
            }
        }
        if (!state.selectedPrinter) {
            for (const Printer &p : connected) {
                if (isSamePrinter(p.name, *savedName)) {
                    state.selectedPrinter = p;
                    renamedFrom = savedName;
                    break;
                }
            }
        }
        state.keepSavedSelection = !state.selectedPrinter;
    } else if (connected.size() == 1) {
        state.selectedPrinter = connected.front();
    }

    state.autoprint = autoprint.value_or(state.autoprint);
    state.debugMode = debugMode.value_or(state.debugMode);
    state.quickStartSeen = quickStart.value_or(state.quickStartSeen);
    state.kioskPin = state.kioskPinUnknown ? QString() : pin.value_or(options.defaultKioskPin);

    std::unique_ptr<PrintController> controller(
        new PrintController(std::move(db), std::move(analytics), std::move(state), std::move(options)));

    if (renamedFrom && controller->selectedPrinter.get()) {
        const QString newName = controller->selectedPrinter.get()->name;
        try {
            co_await controller->migrateSettings(*renamedFrom, newName);
            log::info(QStringLiteral("[AutoSelect] Startup fuzzy match: ") + *renamedFrom + QStringLiteral(" -> ") +
                      newName);
        } catch (const std::exception &e) {
            log::info(QStringLiteral("[AutoSelect] Settings migration failed: ") + QString::fromUtf8(e.what()));
        }
    }
    co_return controller;
}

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
    , m_kioskPinUnknown(state.kioskPinUnknown)
{
    m_workGate = std::make_shared<PrintWorkGate>(
        m_options.photosAtOnce > 0 ? m_options.photosAtOnce : workerThreadCount(), m_options.decodedPixelBudget);
    // After a burst the freed pixels and PNG bands go back to the system, not only to malloc,
    // and so do the pixel buffers kept for the next photo.
    m_workGate->setOnEmpty([] {
        startDetachedOnWorkerPool([] {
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
    kioskPin.set(state.kioskPin);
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
    printSizes.start();

    m_pollTimer.setInterval(m_options.pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, [this]() { startDetached(refreshAsync(), {}, QStringLiteral("print_controller@refresh")); });
    m_pollTimer.start();
}

PrintController::~PrintController()
{
    dispose();
}

void PrintController::installWriteBacks()
{
    m_effects.append(writeBack(autoprint, this, [this](bool v) { writeSetting(printSettings::autoprintKey, v); }));
    m_effects.append(writeBack(selectedPrinter, this, [this](const std::optional<Printer> &p) {
        if (p) {
            writeSetting(printSettings::selectedPrinterKey, p->name.toStdString());
        } else if (!m_keepSavedSelection) {
            deleteSetting(printSettings::selectedPrinterKey);
        }
    }));
    m_effects.append(writeBack(debugMode, this, [this](bool v) { writeSetting(printSettings::debugModeKey, v); }));
    m_effects.append(writeBack(defaultMargins, this, [this](const MarginConfig &m) {
        writeSetting(printSettings::defaultMarginsKey, m.toJson());
    }));
    m_effects.append(writeBack(quickStartSeen, this, [this](bool v) { writeSetting(printSettings::quickStartSeenKey, v); }));
    m_effects.append(writeBack(confirmationPrintMode, this, [this](ConfirmationPrintMode m) {
        writeSetting(printSettings::confirmationPrintModeKey, nameOf(m).toStdString());
    }));
    auto savePin = [this](const QString &pin) {
        // The PIN lives in the credential store; a leftover record in the settings is
        // removed only once the store holds the value.
        m_kioskPinUnknown = false;
        const QString item = m_options.kioskPinItem;
        auto db = m_db;
        startDetached(
            [](QString item, QString pin, std::shared_ptr<db::Database> db) -> QCoro::Task<void> {
                co_await CredentialStore::instance().write(item, pin);
                co_await db->remove(settingsStore, printSettings::kioskPinKey);
            }(item, pin, db),
            QStringLiteral("[print] Kiosk PIN not saved: "));
    };
    // A PIN that could not be read is not written over at construction, only when it changes.
    if (m_kioskPinUnknown)
        m_effects.append(onChange(kioskPin, this, [this, savePin]() { savePin(kioskPin.get()); }));
    else
        m_effects.append(writeBack(kioskPin, this, savePin));
    m_effects.append(writeBack(kioskPhotoSource, this, [this](KioskPhotoSource s) {
        writeSetting(printSettings::kioskPhotoSourceKey, nameOf(s).toStdString());
    }));
    m_effects.append(writeBack(kioskSelectedEventcode, this, [this](const std::optional<QString> &code) {
        if (code)
            writeSetting(printSettings::kioskSelectedEventcodeKey, code->toStdString());
        else
            deleteSetting(printSettings::kioskSelectedEventcodeKey);
    }));
    m_effects.append(writeBack(kioskIdleVideoPath, this, [this](const std::optional<QString> &path) {
        if (path)
            writeSetting(printSettings::kioskIdleVideoPathKey, path->toStdString());
        else
            deleteSetting(printSettings::kioskIdleVideoPathKey);
    }));
    m_effects.append(writeBack(kioskSlideshowInterval, this,
                               [this](int v) { writeSetting(printSettings::kioskSlideshowIntervalKey, v); }));
    m_effects.append(writeBack(kioskInactivityTimeout, this,
                               [this](int v) { writeSetting(printSettings::kioskInactivityTimeoutKey, v); }));
    m_effects.append(writeBack(kioskSlideshowEnabled, this,
                               [this](bool v) { writeSetting(printSettings::kioskSlideshowEnabledKey, v); }));
}

void PrintController::writeSetting(const QString &key, db::Json value)
{
    trackSettingWrite(key,
                      [](std::shared_ptr<db::Database> db, QString key, db::Json value) -> QCoro::Task<void> {
                          co_await db->put(settingsStore, key, std::move(value));
                      }(m_db, key, std::move(value)),
                      QStringLiteral("[print] Setting \"%1\" not saved: ").arg(key));
}

void PrintController::deleteSetting(const QString &key)
{
    trackSettingWrite(key,
                      [](std::shared_ptr<db::Database> db, QString key) -> QCoro::Task<void> {
                          co_await db->remove(settingsStore, key);
                      }(m_db, key),
                      QStringLiteral("[print] Setting \"%1\" not removed: ").arg(key));
}

void PrintController::trackSettingWrite(const QString &key, QCoro::Task<void> write, QString failurePrefix)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    auto failure = std::make_shared<std::optional<QString>>();
    m_settingWrites[key] = SettingWrite{done->future(), failure};
    startDetached(
        [](QCoro::Task<void> write, std::shared_ptr<QPromise<void>> done,
           std::shared_ptr<std::optional<QString>> failure) -> QCoro::Task<void> {
            try {
                co_await std::move(write);
            } catch (const std::exception &e) {
                *failure = QString::fromUtf8(e.what());
                done->finish();
                throw;
            }
            done->finish();
        }(std::move(write), done, failure),
        std::move(failurePrefix));
}

QCoro::Task<void> PrintController::settingSaved(QString key)
{
    const auto it = m_settingWrites.find(key);
    if (it == m_settingWrites.end())
        co_return;
    const SettingWrite write = it->second;
    co_await write.done;
    if (*write.failure)
        throw db::DatabaseError((*write.failure)->toStdString());
}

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

QCoro::Task<bool> PrintController::readKioskPinAgain()
{
    if (!m_kioskPinUnknown)
        co_return true;
    QPointer<PrintController> self(this);
    std::optional<QString> stored;
    try {
        stored = co_await readStoredKioskPin(m_db, m_options.kioskPinItem);
    } catch (const std::exception &e) {
        log::info(QStringLiteral("[print] The kiosk PIN cannot be read from the credential store: ") +
                  QString::fromUtf8(e.what()));
        co_return false;
    }
    if (!self)
        co_return false;
    if (m_kioskPinUnknown) {  // no new PIN was set meanwhile
        m_kioskPinUnknown = false;
        kioskPin.set(stored.value_or(m_options.defaultKioskPin));
    }
    co_return true;
}

QCoro::Task<bool> PrintController::verifyKioskPin(QString entered)
{
    QPointer<PrintController> self(this);
    QCoro::Task<bool> reading = readKioskPinAgain();
    if (!co_await std::move(reading)) {
        log::info(QStringLiteral("[print] Kiosk exit refused: the kiosk PIN cannot be read from the credential store"));
        co_return false;
    }
    co_return self && !entered.isEmpty() && entered == kioskPin.get();
}

QCoro::Task<QString> PrintController::kioskLaunchRefusal()
{
    // A kiosk whose exit PIN cannot be checked could never be left: it is not started.
    QCoro::Task<bool> reading = readKioskPinAgain();
    if (!co_await std::move(reading))
        co_return kioskPinUnavailableText;
    co_return QString();
}

qint64 PrintController::now() const
{
    if (m_options.clock)
        return m_options.clock();
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

QCoro::Task<PrintSizeMap> PrintController::fetchPrintSizes()
{
    const std::optional<Printer> printer = selectedPrinter.get();
    if (!printer)
        co_return PrintSizeMap{};
    co_return co_await printSizesFor(*printer, true);
}

QCoro::Task<PrintSizeMap> PrintController::printSizesFor(Printer printer, bool logSizes)
{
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
            if (disabled.contains(size->pageSize + QLatin1Char('/') + nameOf(mode)))
                continue;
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

QCoro::Task<std::optional<PrintSizeMap>> PrintController::resolvedPrintSizes()
{
    // The first load may still run right after start: wait for it rather than refuse.
    if (printSizes.isLoading() && !printSizes.hasValue()) {
        QPointer<PrintController> self(this);
        co_await qCoro(&printSizes, &SignalBase::changed);
        while (self && printSizes.isLoading() && !printSizes.hasValue())
            co_await qCoro(&printSizes, &SignalBase::changed);
        if (!self)
            throw PrintError("print controller disposed");
    }
    if (printSizes.state() == ResourceState::failed)
        throw PrintError(printSizes.error().toStdString());
    co_return printSizes.value();
}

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
    const MarginConfig base = defaultMargins.get();
    const db::Value record = co_await m_db->get(QStringLiteral("printer-options"), recordKey(printer, size, mode));
    if (!record || !record->is_object())
        co_return base;
    co_return base.mergeWith(MarginConfig::fromUnixOptionsMap(*record));
}

bool PrintController::isPoolModeActive() const
{
    return poolController && poolController->poolModeEnabled.get();
}

} // namespace halvex
