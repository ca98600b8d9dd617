// Printer tracking: keeping the printer list current, following the selected printer when
// it goes and comes back (also under a new queue name) and copying its settings along.

#include "printing/print_controller.h"
#include "printing/print_settings.h"
#include "platform/async.h"
#include "platform/log.h"
#include "printing/printers.h"

#include <QRegularExpression>

namespace halvex {

namespace {

const QString &settingsStore = printSettings::store;

QString quoted(const QString &name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

bool isActive(const Printer &p)
{
    return isUsable(p.status);
}

} // namespace

QString normalizePrinterName(const QString &name)
{
    static const QRegularExpression copyMarker(QStringLiteral("\\s*\\(Copy\\s+\\d+\\)\\s*$"));
    static const QRegularExpression numberMarker(QStringLiteral("\\s*#\\d+\\s*$"));
    QString result = name;
    QRegularExpressionMatch m = copyMarker.match(result);
    if (m.hasMatch())
        result.remove(m.capturedStart(), m.capturedLength());
    m = numberMarker.match(result);
    if (m.hasMatch())
        result.remove(m.capturedStart(), m.capturedLength());
    return result.trimmed();
}

bool isSamePrinter(const QString &a, const QString &b)
{
    return normalizePrinterName(a) == normalizePrinterName(b);
}

QList<PrinterChange> diffPrinters(const std::vector<Printer> &oldList, const std::vector<Printer> &newList)
{
    std::vector<Printer> oldActive, newActive;
    QSet<QString> oldNames, newNames;
    for (const Printer &p : oldList) {
        if (isActive(p)) {
            oldActive.push_back(p);
            oldNames.insert(p.name);
        }
    }
    for (const Printer &p : newList) {
        if (isActive(p)) {
            newActive.push_back(p);
            newNames.insert(p.name);
        }
    }

    QList<PrinterChange> changes;
    for (const Printer &p : newActive) {
        if (oldNames.contains(p.name))
            continue;
        const Printer *renamedFrom = nullptr;
        for (const Printer &o : oldActive) {
            if (!newNames.contains(o.name) && isSamePrinter(o.name, p.name)) {
                renamedFrom = &o;
                break;
            }
        }
        if (renamedFrom)
            changes.append(PrinterChange{PrinterChangeType::renamed, p, renamedFrom->name});
        else
            changes.append(PrinterChange{PrinterChangeType::appeared, p, std::nullopt});
    }
    for (const Printer &o : oldActive) {
        if (newNames.contains(o.name))
            continue;
        const bool renamed = std::any_of(changes.begin(), changes.end(), [&](const PrinterChange &c) {
            return c.type == PrinterChangeType::renamed && c.oldName == o.name;
        });
        if (!renamed)
            changes.append(PrinterChange{PrinterChangeType::disappeared, o, std::nullopt});
    }
    for (const Printer &p : newList) {
        if (!isActive(p))
            continue;
        const auto old = std::find_if(oldList.begin(), oldList.end(), [&](const Printer &o) { return o.name == p.name; });
        if (old == oldList.end() || isActive(*old))
            continue;
        const bool named = std::any_of(changes.begin(), changes.end(),
                                       [&](const PrinterChange &c) { return c.printer.name == p.name; });
        if (!named)
            changes.append(PrinterChange{PrinterChangeType::appeared, p, std::nullopt});
    }
    return changes;
}

QCoro::Task<void> PrintController::refreshAsync()
{
    if (m_refreshing || m_disposed)
        co_return;
    m_refreshing = true;
    QPointer<PrintController> self(this);
    struct Done {
        QPointer<PrintController> self;
        ~Done()
        {
            if (self)
                self->m_refreshing = false;
        }
    } done{self};

    std::optional<std::vector<Printer>> listed = co_await Printers::instance().tryList();
    if (!self)
        co_return;
    if (!listed) {
        // CUPS could not be asked: the printers are unknown, not gone.
        log::debug(QStringLiteral("[PrinterStatus] CUPS is not reachable; keeping the last printer list"));
        co_return;
    }
    const std::vector<Printer> oldList = printers.get();
    const std::vector<Printer> &newList = *listed;
    for (const Printer &p : newList) {
        const auto old = std::find_if(oldList.begin(), oldList.end(), [&](const Printer &o) { return o.name == p.name; });
        if (old != oldList.end() && old->status != p.status) {
            log::debug(QStringLiteral("[PrinterStatus] %1: %2 -> %3").arg(p.name, nameOf(old->status), nameOf(p.status)));
        }
    }
    const QList<PrinterChange> changes = diffPrinters(oldList, newList);
    for (const PrinterChange &c : changes) {
        QString line = QStringLiteral("[PrinterChange] %1: %2").arg(nameOf(c.type), c.printer.name);
        if (c.oldName)
            line += QStringLiteral(" (was: %1)").arg(*c.oldName);
        log::debug(line);
    }
    printers.set(newList);
    if (!changes.isEmpty())
        co_await handlePrinterChanges(changes, newList);
}

QCoro::Task<void> PrintController::handlePrinterChanges(QList<PrinterChange> changes, std::vector<Printer> newList)
{
    QPointer<PrintController> self(this);
    for (const PrinterChange &change : std::as_const(changes)) {
        if (change.type != PrinterChangeType::renamed)
            continue;
        const QString oldName = *change.oldName;
        try {
            co_await migrateSettings(oldName, change.printer.name);
        } catch (const std::exception &e) {
            log::info(QStringLiteral("[AutoSelect] Settings migration failed: ") + QString::fromUtf8(e.what()));
        }
        if (!self)
            co_return;
        const std::optional<Printer> selected = selectedPrinter.get();
        if (selected && selected->name == oldName) {
            selectedPrinter.set(change.printer);
            log::info(QStringLiteral("[AutoSelect] Printer renamed: %1 -> %2").arg(oldName, change.printer.name));
            sendMessage(QStringLiteral("Printer reconnected as ") + quoted(change.printer.name));
            startConfirmationPrint(change.printer);
        }
    }

    std::vector<Printer> connected;
    QStringList connectedNames;
    for (const Printer &p : printers.get()) {
        if (isActive(p)) {
            connected.push_back(p);
            connectedNames.append(p.name);
        }
    }
    const std::optional<Printer> selected = selectedPrinter.get();
    log::debug(QStringLiteral("[AutoSelect] printer.value=%1, connectedPrinters=[%2]")
                   .arg(selected ? selected->name : QStringLiteral("null"), connectedNames.join(QStringLiteral(", "))));

    if (selected) {
        const auto current = std::find_if(connected.begin(), connected.end(),
                                          [&](const Printer &p) { return p.name == selected->name; });
        if (current == connected.end())
            co_return;  // selected but not connected: the selection stays, quietly
        const bool reappeared = std::any_of(changes.begin(), changes.end(), [&](const PrinterChange &c) {
            return c.type == PrinterChangeType::appeared && c.printer.name == selected->name;
        });
        log::debug(QStringLiteral("[AutoSelect] Reappeared check: ") +
                   (reappeared ? QStringLiteral("true") : QStringLiteral("false")));
        if (reappeared) {
            sendMessage(QStringLiteral("Printer ") + quoted(selected->name) + QStringLiteral(" reconnected"));
            const auto fresh = std::find_if(newList.begin(), newList.end(),
                                            [&](const Printer &p) { return p.name == selected->name; });
            startConfirmationPrint(fresh != newList.end() ? *fresh : *current);
        }
        co_return;
    }

    // Nothing selected: the printer saved earlier comes first (its record outlives an empty
    // selection, for instance when CUPS was not up at start).
    auto db = m_db;
    const db::Value saved = co_await db->get(settingsStore, printSettings::selectedPrinterKey);
    if (!self)
        co_return;
    if (saved && saved->is_string() && !selectedPrinter.get()) {
        const QString savedName = QString::fromStdString(saved->get<std::string>());
        const auto match = std::find_if(connected.begin(), connected.end(),
                                        [&](const Printer &p) { return isSamePrinter(p.name, savedName); });
        if (match != connected.end()) {
            const Printer chosen = *match;
            if (chosen.name != savedName) {
                try {
                    co_await migrateSettings(savedName, chosen.name);
                } catch (const std::exception &e) {
                    log::info(QStringLiteral("[AutoSelect] Settings migration failed: ") + QString::fromUtf8(e.what()));
                }
                if (!self)
                    co_return;
            }
            selectedPrinter.set(chosen);
            log::info(QStringLiteral("[AutoSelect] Fuzzy-matched saved printer: %1 -> %2").arg(savedName, chosen.name));
            sendMessage(QStringLiteral("Printer ") + quoted(chosen.name) + QStringLiteral(" auto-selected"));
            startConfirmationPrint(chosen);
            co_return;
        }
    }
    if (selectedPrinter.get())
        co_return;

    if (connected.size() == 1) {
        const Printer chosen = connected.front();
        selectedPrinter.set(chosen);
        log::info(QStringLiteral("[AutoSelect] Single connected printer auto-selected: ") + chosen.name);
        sendMessage(QStringLiteral("Printer ") + quoted(chosen.name) + QStringLiteral(" auto-selected"));
        startConfirmationPrint(chosen);
    } else if (!connected.empty()) {
        log::info(QStringLiteral("[AutoSelect] %1 printers connected, none match saved. User must select.")
                      .arg(connected.size()));
    }
}

QCoro::Task<void> PrintController::migrateSettings(QString oldName, QString newName)
{
    if (oldName == newName)
        co_return;
    log::info(QStringLiteral("[SettingsMigration] Migrating: %1 -> %2").arg(oldName, newName));
    auto db = m_db;
    // Named before the await: README, Conventions.
    auto migrate = [oldName, newName](db::Transaction &txn) {
        const QString prefix = oldName + QLatin1Char('/');
        const QString options = QStringLiteral("printer-options");
        db::Finder finder;
        finder.filter = db::Filter::test([prefix](const QString &key, const db::Json &) { return key.startsWith(prefix); });
        for (const db::Record &record : txn.find(options, finder)) {
            const QString newKey = newName + record.key.mid(oldName.size());
            if (!txn.exists(options, newKey))
                txn.put(options, newKey, *record.value);
        }
        const QString disabled = QStringLiteral("printer-disabled-sizes");
        if (txn.exists(disabled, oldName) && !txn.exists(disabled, newName))
            txn.put(disabled, newName, *txn.get(disabled, oldName));
        for (const QString &store : {QStringLiteral("printer-options-modified"), QStringLiteral("printer-rotate-landscape"),
                                     QStringLiteral("printer-rotate-portrait")}) {
            if (txn.exists(store, oldName))
                txn.put(store, newName, *txn.get(store, oldName));
        }
    };
    co_await db->transaction(std::move(migrate));
}

void PrintController::sendMessage(const QString &message)
{
    if (onMessage)
        onMessage(message, false);
    Q_EMIT printerMessage(message, false);
}

void PrintController::startConfirmationPrint(const Printer &printer)
{
    startDetached(maybeConfirmationPrint(printer));
}

} // namespace halvex
