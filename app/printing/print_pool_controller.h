#pragma once

// Print pools: the pools and the pool-mode switch (both stored), the members' live states
// and queue lengths (refreshed every 5 s while pool mode is on), and the routing that picks
// the member printer for a photo from its pixel size.

#include "db/database.h"
#include "models/print_pool.h"
#include "models/print_types.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace halvex {

// One row of the size table routing recognises photos by.
struct PoolSizeLabel {
    const char *label;
    int widthInches;
    int heightInches;
};

class PrintPoolController : public QObject
{
    Q_OBJECT
    /// The pools in order: [{id, name, sizes, enabled, isDefault, printers: [{printerName,
    /// priority, enabled, jobCount, status}]}], status a PrinterStatus name.
    Q_PROPERTY(QVariantList pools READ poolsValue NOTIFY poolsChanged)
    /// Whether photos are routed to pools (stored).
    Q_PROPERTY(bool poolModeEnabled READ poolModeEnabledValue WRITE setPoolModeEnabled NOTIFY poolModeEnabledChanged)
    /// Unfinished jobs per printer name, while pool mode is on.
    Q_PROPERTY(QVariantMap jobCounts READ jobCountsValue NOTIFY jobCountsChanged)
    /// The PrinterStatus name per printer name, while pool mode is on.
    Q_PROPERTY(QVariantMap printerStates READ printerStatesValue NOTIFY printerStatesChanged)
    /// The size labels a pool can take, in table order ("4x6", "6x4", "5x7", ...).
    Q_PROPERTY(QStringList sizeLabels READ sizeLabels CONSTANT)

public:
    // --- what the views call -------------------------------------------------------------

    // Creates and stores a pool; its value is the new pool.
    Q_INVOKABLE halvex::PendingOperation *createPool(const QString &name, const QStringList &printerNames,
                                                     const QStringList &sizes, bool isDefault);
    // Replaces the pool of the same id with the object given (the shape of `pools`).
    Q_INVOKABLE halvex::PendingOperation *updatePool(const QVariantMap &pool);
    Q_INVOKABLE halvex::PendingOperation *deletePool(const QString &id);
    // Reads the members' states and queue lengths again (pool mode on only).
    Q_INVOKABLE halvex::PendingOperation *refreshPrinterStates();

    struct Options {
        std::chrono::milliseconds refreshInterval{5000};
    };

    // The size labels in table order: "4x6", "6x4", "5x7", ... "4x4".
    [[nodiscard]] static const QList<PoolSizeLabel> &sizeTable();
    // The row of the size table a photo's pixel size is, and the resolution it is that at.
    struct RecognizedSize {
        const PoolSizeLabel *row = nullptr;
        int dpi = 0;
    };
    [[nodiscard]] static std::optional<RecognizedSize> recognizeSize(int width, int height);

    // Loads the stored pools (a record that cannot be read is logged and deleted) and the
    // switch; with pool mode on the refresh timer starts at once.
    static QCoro::Task<std::unique_ptr<PrintPoolController>> create(std::shared_ptr<db::Database> db);
    static QCoro::Task<std::unique_ptr<PrintPoolController>> create(std::shared_ptr<db::Database> db, Options options);
    ~PrintPoolController() override;

    QCoro::Task<PrintPool> createPoolAsync(QString name, QStringList printerNames, QStringList sizes, bool isDefault);
    // Replaces the pool with the same id (keeping its place) and stores it.
    QCoro::Task<void> updatePool(PrintPool pool);
    QCoro::Task<void> deletePoolAsync(QString id);
    // Stores the switch; on starts the refresh timer (a refresh at once), off stops it.
    void setPoolModeEnabled(bool enabled);
    void dispose();

    // --- routing -------------------------------------------------------------------------

    // The member printer for a photo of this pixel size, or nothing (pool mode off, no pool,
    // no available member).
    [[nodiscard]] std::optional<QString> getTargetPrinterName(int width, int height, bool strip);
    [[nodiscard]] std::optional<PrintPool> findPoolForSize(const QString &size, bool strip) const;
    [[nodiscard]] std::optional<PoolPrinter> findBestPrinter(const PrintPool &pool) const;
    [[nodiscard]] QList<PrintPool> enabledPools() const;
    [[nodiscard]] std::optional<PrintPool> defaultPool() const;
    // Logs the pools once per controller (at the first routing request).
    void logPoolConfiguration();

    // Reads the printers' availability and queue lengths through the printing plug-in and
    // rebuilds the members' run-time state. Does nothing while pool mode is off; never throws.
    QCoro::Task<void> refreshPrinterStatesAsync();

    [[nodiscard]] bool isRefreshTimerRunning() const { return m_refreshTimer && m_refreshTimer->isActive(); }

    Signal<QList<PrintPool>> pools;
    Signal<bool> poolModeEnabled{false};
    Signal<QMap<QString, int>> jobCounts;
    Signal<QMap<QString, PrinterStatus>> printerStates;

Q_SIGNALS:
    void poolsChanged();
    void poolModeEnabledChanged();
    void jobCountsChanged();
    void printerStatesChanged();

private:
    PrintPoolController(std::shared_ptr<db::Database> db, QList<PrintPool> pools, bool poolMode, Options options);
    // The views' accessors (print_pool_controller_qml.cpp).
    void forwardNotifications();
    [[nodiscard]] QVariantList poolsValue() const;
    [[nodiscard]] bool poolModeEnabledValue() const { return poolModeEnabled.get(); }
    [[nodiscard]] QVariantMap jobCountsValue() const;
    [[nodiscard]] QVariantMap printerStatesValue() const;
    [[nodiscard]] static QStringList sizeLabels();
    void startRefreshTimer();
    void stopRefreshTimer();

    std::shared_ptr<db::Database> m_db;
    Options m_options;
    QList<QMetaObject::Connection> m_effects;
    std::unique_ptr<QTimer> m_refreshTimer;
    bool m_configurationLogged = false;
    bool m_disposed = false;
};

} // namespace halvex
