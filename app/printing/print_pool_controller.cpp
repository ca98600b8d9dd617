#include "printing/print_pool_controller.h"

#include "cups/printing_plugin.h"
#include "platform/async.h"
#include "platform/log.h"
#include "printing/print_size_matching.h"

#include <QPointer>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace halvex {

namespace {

const QString tag = QStringLiteral("[PrintPoolController] ");
const QString poolModeKey = QStringLiteral("pool_mode_enabled");

void poolLog(const QString &line)
{
    log::debug(tag + line);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

const QList<PoolSizeLabel> &PrintPoolController::sizeTable()
{
    static const QList<PoolSizeLabel> table = {
        {"4x6", 4, 6}, {"6x4", 6, 4}, {"5x7", 5, 7},   {"7x5", 7, 5},   {"6x8", 6, 8},
        {"8x6", 8, 6}, {"8x10", 8, 10}, {"10x8", 10, 8}, {"4x4", 4, 4},
    };
    return table;
}

QCoro::Task<std::unique_ptr<PrintPoolController>> PrintPoolController::create(std::shared_ptr<db::Database> db)
{
    // Named before the await: README, Conventions.
    Options options;
    co_return co_await create(std::move(db), std::move(options));
}

QCoro::Task<std::unique_ptr<PrintPoolController>> PrintPoolController::create(std::shared_ptr<db::Database> db,
                                                                              Options options)
{
    QList<PrintPool> loaded;
    const std::vector<db::Record> records = co_await db->find(poolStore);
    for (const db::Record &record : records) {
        bool corrupted = false;
        try {
            loaded.append(PrintPool::fromMap(*record.value));
        } catch (const std::exception &e) {
            poolLog(QStringLiteral("Warning: Skipping corrupted pool data (id: %1): %2").arg(record.key, errorText(e)));
            corrupted = true;
        }
        if (corrupted)
            co_await db->remove(poolStore, record.key);
    }
    bool poolMode = false;
    const db::Value stored = co_await db->get(poolSettingsStore, poolModeKey);
    if (stored && !stored->is_null()) {
        if (!stored->is_boolean())
            throw PrintPoolFormatError("\"pool_mode_enabled\" must be a bool");
        poolMode = stored->get<bool>();
    }
    co_return std::unique_ptr<PrintPoolController>(
        new PrintPoolController(std::move(db), std::move(loaded), poolMode, options));
}

PrintPoolController::PrintPoolController(std::shared_ptr<db::Database> db, QList<PrintPool> loaded, bool poolMode,
                                         Options options)
    : m_db(std::move(db))
    , m_options(options)
{
    pools.set(std::move(loaded));
    poolModeEnabled.set(poolMode);
    forwardNotifications();

    // One transaction per change, queued when the change happens: the writes of the pools
    // land in the order of the changes and never after a later delete of one of them.
    m_effects.append(writeBack(pools, this, [this](const QList<PrintPool> &current) {
        std::vector<std::pair<QString, db::Json>> records;
        for (const PrintPool &pool : current)
            records.emplace_back(pool.id, pool.toMap());
        startDetached(
            [](std::shared_ptr<db::Database> db, std::vector<std::pair<QString, db::Json>> records) -> QCoro::Task<void> {
                co_await db->transaction([&records](db::Transaction &txn) {
                    for (const auto &[id, map] : records)
                        txn.put(poolStore, id, map);
                });
            }(m_db, std::move(records)),
            tag + QStringLiteral("Error saving pools: "));
    }));
    m_effects.append(writeBack(poolModeEnabled, this, [this](bool enabled) {
        auto db = m_db;
        startDetached(
            [](std::shared_ptr<db::Database> db, bool enabled) -> QCoro::Task<void> {
                co_await db->put(poolSettingsStore, poolModeKey, enabled);
            }(db, enabled),
            tag + QStringLiteral("Error saving pool mode: "));
    }));

    if (poolMode)
        startRefreshTimer();
}

PrintPoolController::~PrintPoolController()
{
    dispose();
}

QCoro::Task<PrintPool> PrintPoolController::createPoolAsync(QString name, QStringList printerNames, QStringList sizes,
                                                       bool isDefault)
{
    PrintPool pool;
    pool.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (const QString &printerName : printerNames)
        pool.printers.append(PoolPrinter{printerName});
    pool.name = std::move(name);
    pool.sizes = std::move(sizes);
    pool.enabled = true;
    pool.isDefault = isDefault;

    QList<PrintPool> current = pools.get();
    if (isDefault) {
        for (PrintPool &other : current)
            other = other.copyWith({.isDefault = false});
    }
    current.append(pool);
    pools.set(std::move(current));

    QPointer<PrintPoolController> self(this);
    auto db = m_db;
    try {
        co_await db->put(poolStore, pool.id, pool.toMap());
        poolLog(QStringLiteral("Created pool: %1 with %2 printers").arg(pool.name).arg(pool.printers.size()));
    } catch (const std::exception &e) {
        poolLog(QStringLiteral("Error saving pool to database: ") + errorText(e));
    }
    co_return pool;
}

QCoro::Task<void> PrintPoolController::updatePool(PrintPool pool)
{
    QList<PrintPool> current = pools.get();
    for (PrintPool &existing : current) {
        if (existing.id == pool.id)
            existing = pool;
        else if (pool.isDefault)
            existing = existing.copyWith({.isDefault = false});
    }
    pools.set(std::move(current));

    auto db = m_db;
    try {
        co_await db->put(poolStore, pool.id, pool.toMap());
        poolLog(QStringLiteral("Updated pool: ") + pool.name);
    } catch (const std::exception &e) {
        poolLog(QStringLiteral("Error updating pool in database: ") + errorText(e));
    }
}

QCoro::Task<void> PrintPoolController::deletePoolAsync(QString id)
{
    QList<PrintPool> current = pools.get();
    current.removeIf([&](const PrintPool &pool) { return pool.id == id; });
    pools.set(std::move(current));

    auto db = m_db;
    try {
        co_await db->remove(poolStore, id);
        poolLog(QStringLiteral("Deleted pool: ") + id);
    } catch (const std::exception &e) {
        poolLog(QStringLiteral("Error deleting pool from database: ") + errorText(e));
    }
}

void PrintPoolController::setPoolModeEnabled(bool enabled)
{
    poolModeEnabled.set(enabled);
    if (enabled)
        startRefreshTimer();
    else
        stopRefreshTimer();
}

void PrintPoolController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    for (const auto &connection : std::as_const(m_effects))
        disconnect(connection);
    m_effects.clear();
    stopRefreshTimer();
}

void PrintPoolController::startRefreshTimer()
{
    stopRefreshTimer();
    if (m_disposed)
        return;
    m_refreshTimer = std::make_unique<QTimer>();
    m_refreshTimer->setInterval(m_options.refreshInterval);
    connect(m_refreshTimer.get(), &QTimer::timeout, this, [this]() { startDetached(refreshPrinterStatesAsync()); });
    m_refreshTimer->start();
    startDetached(refreshPrinterStatesAsync());
}

void PrintPoolController::stopRefreshTimer()
{
    if (m_refreshTimer) {
        m_refreshTimer->stop();
        m_refreshTimer.reset();
    }
}

// --- routing ---------------------------------------------------------------------------

std::optional<QString> PrintPoolController::getTargetPrinterName(int width, int height, bool strip)
{
    if (!poolModeEnabled.get()) {
        poolLog(QStringLiteral("Pool mode is disabled"));
        return std::nullopt;
    }
    logPoolConfiguration();

    const std::optional<RecognizedSize> recognized = recognizeSize(width, height);
    const PoolSizeLabel *matched = recognized ? recognized->row : nullptr;
    if (recognized) {
        poolLog(QStringLiteral("Matched photo %1x%2 to size %3 at %4DPI")
                    .arg(width)
                    .arg(height)
                    .arg(QLatin1String(matched->label))
                    .arg(recognized->dpi));
    }

    if (!matched) {
        poolLog(QStringLiteral("No size match for %1x%2 (strip: %3), using default pool")
                    .arg(width)
                    .arg(height)
                    .arg(boolText(strip)));
        const std::optional<PrintPool> fallback = defaultPool();
        if (!fallback) {
            poolLog(QStringLiteral("No default pool configured"));
            return std::nullopt;
        }
        const std::optional<PoolPrinter> member = findBestPrinter(*fallback);
        if (!member) {
            poolLog(QStringLiteral("No available printers in default pool"));
            return std::nullopt;
        }
        return member->printerName;
    }

    const QString label = QLatin1String(matched->label);
    const QString routing = strip ? label + QStringLiteral(" strip") : label;
    poolLog(QStringLiteral("Looking for pool handling: ") + routing);
    const std::optional<PrintPool> pool = findPoolForSize(label, strip);
    if (!pool) {
        poolLog(QStringLiteral("No pool handles size ") + routing);
        return std::nullopt;
    }
    const std::optional<PoolPrinter> member = findBestPrinter(*pool);
    if (!member) {
        poolLog(QStringLiteral("No available printers in pool ") + pool->name);
        return std::nullopt;
    }
    poolLog(QStringLiteral("Routing to printer %1 (%2 jobs queued)").arg(member->printerName).arg(member->jobCount));
    return member->printerName;
}

std::optional<PrintPoolController::RecognizedSize> PrintPoolController::recognizeSize(int width, int height)
{
    // The rule the print pipeline matches a photo's print size by, over the size table.
    QList<const PoolSizeLabel *> rows;
    for (const PoolSizeLabel &row : sizeTable())
        rows.append(&row);
    const auto inches = [](const PoolSizeLabel *row) {
        return std::pair{double(row->widthInches), double(row->heightInches)};
    };
    const auto scaled = findScaledMatch(QList<MatchSize>{MatchSize{width, height}}, rows, inches);
    if (!scaled)
        return std::nullopt;
    return RecognizedSize{scaled->match.item, qRound(scaled->dpi.x)};
}

std::optional<PrintPool> PrintPoolController::findPoolForSize(const QString &size, bool strip) const
{
    const QString wanted = strip ? size + QStringLiteral(" strip") : size;
    const QList<PrintPool> enabled = enabledPools();
    for (const PrintPool &pool : enabled) {
        if (pool.handlesSize(wanted))
            return pool;
    }
    for (const PrintPool &pool : enabled) {
        if (pool.handlesSize(size))
            return pool;
    }
    return defaultPool();
}

std::optional<PoolPrinter> PrintPoolController::findBestPrinter(const PrintPool &pool) const
{
    QList<PoolPrinter> candidates;
    for (const PoolPrinter &member : pool.enabledPrinters()) {
        if (isUsable(member.status))
            candidates.append(member);
    }
    if (candidates.isEmpty())
        return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(), [](const PoolPrinter &a, const PoolPrinter &b) {
        if (a.jobCount != b.jobCount)
            return a.jobCount < b.jobCount;
        return a.priority < b.priority;
    });
    return candidates.first();
}

QList<PrintPool> PrintPoolController::enabledPools() const
{
    QList<PrintPool> result;
    for (const PrintPool &pool : pools.get()) {
        if (pool.enabled)
            result.append(pool);
    }
    return result;
}

std::optional<PrintPool> PrintPoolController::defaultPool() const
{
    for (const PrintPool &pool : pools.get()) {
        if (pool.enabled && pool.isDefault)
            return pool;
    }
    return std::nullopt;
}

void PrintPoolController::logPoolConfiguration()
{
    if (m_configurationLogged)
        return;
    m_configurationLogged = true;
    poolLog(QStringLiteral("=== Pool Configuration ==="));
    poolLog(QStringLiteral("Pool mode enabled: ") + boolText(poolModeEnabled.get()));
    poolLog(QStringLiteral("Total pools: %1").arg(pools.get().size()));
    for (const PrintPool &pool : pools.get()) {
        poolLog(QStringLiteral("Pool \"%1\" (enabled: %2, default: %3)")
                    .arg(pool.name, boolText(pool.enabled), boolText(pool.isDefault)));
        poolLog(QStringLiteral("  Sizes: ") + pool.sizes.join(QStringLiteral(", ")));
        QStringList names;
        for (const PoolPrinter &member : pool.printers)
            names.append(member.printerName);
        poolLog(QStringLiteral("  Printers: ") + names.join(QStringLiteral(", ")));
    }
    poolLog(QStringLiteral("========================"));
}

// --- printer states ----------------------------------------------------------------------

QCoro::Task<void> PrintPoolController::refreshPrinterStatesAsync()
{
    if (!poolModeEnabled.get())
        co_return;
    QPointer<PrintPoolController> self(this);
    try {
        QStringList names;
        QSet<QString> seen;
        for (const PrintPool &pool : pools.get()) {
            for (const PoolPrinter &member : pool.printers) {
                if (!seen.contains(member.printerName)) {
                    seen.insert(member.printerName);
                    names.append(member.printerName);
                }
            }
        }

        // Answered from the thread pool; when CUPS does not answer this throws, and the
        // states and counts of the last refresh stand.
        const std::vector<cups::PluginPrinter> listed = co_await cups::PrintingPlugin::listPrinters();
        if (!self)
            co_return;
        QMap<QString, PrinterStatus> states;
        for (const cups::PluginPrinter &printer : listed)
            states.insert(printer.name, printer.isAvailable ? PrinterStatus::connected : PrinterStatus::disconnected);
        printerStates.set(states);

        for (const QString &name : std::as_const(names)) {
            if (!states.contains(name))
                poolLog(QStringLiteral("Warning: Pool printer \"%1\" not found in system printers").arg(name));
        }

        QMap<QString, int> counts;
        for (const QString &name : std::as_const(names)) {
            int count = 0;
            try {
                const std::vector<cups::PluginJob> jobs = co_await cups::PrintingPlugin::listJobs(name);
                count = int(std::count_if(jobs.begin(), jobs.end(), [](const cups::PluginJob &j) { return !j.isFinished(); }));
            } catch (const std::exception &e) {
                poolLog(QStringLiteral("Error getting jobs for %1: %2").arg(name, errorText(e)));
            }
            if (!self)
                co_return;
            counts.insert(name, count);
        }
        jobCounts.set(counts);

        // Rebuilt from the pools as they are now, so changes made meanwhile stand.
        QList<PrintPool> current = pools.get();
        for (PrintPool &pool : current) {
            for (PoolPrinter &member : pool.printers)
                member = member.copyWith(counts.value(member.printerName, 0),
                                         states.value(member.printerName, PrinterStatus::disconnected));
        }
        pools.set(std::move(current));
    } catch (const std::exception &e) {
        if (self)
            poolLog(QStringLiteral("Error refreshing printer states: ") + errorText(e));
    }
}

} // namespace halvex
