// The pool controller as the views see it: pools as plain objects, the switch as a
// property, the operations answering a PendingOperation.

#include "printing/print_pool_controller.h"

#include <stdexcept>

namespace halvex {

namespace {

QVariantMap poolToVariant(const PrintPool &pool)
{
    QVariantList printers;
    for (const PoolPrinter &member : pool.printers) {
        printers.append(QVariantMap{{QStringLiteral("printerName"), member.printerName},
                                    {QStringLiteral("priority"), member.priority},
                                    {QStringLiteral("enabled"), member.enabled},
                                    {QStringLiteral("jobCount"), member.jobCount},
                                    {QStringLiteral("status"), nameOf(member.status)}});
    }
    return {{QStringLiteral("id"), pool.id},           {QStringLiteral("name"), pool.name},
            {QStringLiteral("sizes"), pool.sizes},     {QStringLiteral("enabled"), pool.enabled},
            {QStringLiteral("isDefault"), pool.isDefault}, {QStringLiteral("printers"), printers}};
}

// The pool as a view edited it; members keep the shape of `pools` (run-time fields ignored).
PrintPool poolFromVariant(const QVariantMap &map)
{
    PrintPool pool;
    pool.id = map.value(QStringLiteral("id")).toString();
    if (pool.id.isEmpty())
        throw std::invalid_argument("The pool has no id");
    pool.name = map.value(QStringLiteral("name")).toString();
    pool.sizes = map.value(QStringLiteral("sizes")).toStringList();
    pool.enabled = map.value(QStringLiteral("enabled"), true).toBool();
    pool.isDefault = map.value(QStringLiteral("isDefault")).toBool();
    for (const QVariant &item : map.value(QStringLiteral("printers")).toList()) {
        const QVariantMap member = item.toMap();
        PoolPrinter printer;
        printer.printerName = member.value(QStringLiteral("printerName")).toString();
        if (printer.printerName.isEmpty())
            throw std::invalid_argument("A pool member has no printer name");
        printer.priority = member.value(QStringLiteral("priority")).toInt();
        printer.enabled = member.value(QStringLiteral("enabled"), true).toBool();
        pool.printers.append(printer);
    }
    return pool;
}

} // namespace

void PrintPoolController::forwardNotifications()
{
    connect(&pools, &SignalBase::changed, this, &PrintPoolController::poolsChanged);
    connect(&poolModeEnabled, &SignalBase::changed, this, &PrintPoolController::poolModeEnabledChanged);
    connect(&jobCounts, &SignalBase::changed, this, &PrintPoolController::jobCountsChanged);
    connect(&printerStates, &SignalBase::changed, this, &PrintPoolController::printerStatesChanged);
}

QVariantList PrintPoolController::poolsValue() const
{
    QVariantList list;
    for (const PrintPool &pool : pools.get())
        list.append(poolToVariant(pool));
    return list;
}

QVariantMap PrintPoolController::jobCountsValue() const
{
    QVariantMap map;
    for (auto it = jobCounts.get().begin(); it != jobCounts.get().end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

QVariantMap PrintPoolController::printerStatesValue() const
{
    QVariantMap map;
    for (auto it = printerStates.get().begin(); it != printerStates.get().end(); ++it)
        map.insert(it.key(), nameOf(it.value()));
    return map;
}

QStringList PrintPoolController::sizeLabels()
{
    QStringList labels;
    for (const PoolSizeLabel &row : sizeTable())
        labels.append(QString::fromLatin1(row.label));
    return labels;
}

PendingOperation *PrintPoolController::createPool(const QString &name, const QStringList &printerNames,
                                                  const QStringList &sizes, bool isDefault)
{
    return PendingOperation::start(this, createPoolAsync(name, printerNames, sizes, isDefault),
                                   [](const PrintPool &pool) { return QVariant(poolToVariant(pool)); });
}

PendingOperation *PrintPoolController::updatePool(const QVariantMap &pool)
{
    PrintPool parsed;
    try {
        parsed = poolFromVariant(pool);
    } catch (const std::exception &e) {
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
    return PendingOperation::start(this, updatePool(std::move(parsed)));
}

PendingOperation *PrintPoolController::deletePool(const QString &id)
{
    return PendingOperation::start(this, deletePoolAsync(id));
}

PendingOperation *PrintPoolController::refreshPrinterStates()
{
    return PendingOperation::start(this, refreshPrinterStatesAsync());
}

} // namespace halvex
