// The print controller as the views see it: its state as properties (each change one
// notification, forwarded from the signal that holds the value) and its operations as
// invokables answering a PendingOperation.

#include "printing/print_controller.h"

#include "platform/log.h"
#include "platform/qml_values.h"

namespace halvex {

namespace {

QVariantMap printerToVariant(const Printer &printer)
{
    return {{QStringLiteral("name"), printer.name},
            {QStringLiteral("isDefault"), printer.isDefault},
            {QStringLiteral("status"), nameOf(printer.status)}};
}

QVariantMap printSizeToVariant(const PrintSize &size)
{
    return {{QStringLiteral("displayName"), size.displayName},
            {QStringLiteral("pageSize"), size.pageSize},
            {QStringLiteral("width"), size.width},
            {QStringLiteral("height"), size.height}};
}

PrintSizePtr printSizeFromVariant(const QVariantMap &map)
{
    auto size = std::make_shared<PrintSize>();
    size->displayName = map.value(QStringLiteral("displayName")).toString();
    size->pageSize = map.value(QStringLiteral("pageSize")).toString();
    size->width = map.value(QStringLiteral("width")).toDouble();
    size->height = map.value(QStringLiteral("height")).toDouble();
    return size;
}

QMap<QString, QString> textMap(const QVariantMap &map)
{
    QMap<QString, QString> result;
    for (auto it = map.begin(); it != map.end(); ++it)
        result.insert(it.key(), it.value().toString());
    return result;
}

QVariantMap marginsToVariant(const MarginConfig &margins)
{
    return toVariant(margins.toJson()).toMap();
}

} // namespace

void PrintController::forwardNotifications()
{
    connect(&autoprint, &SignalBase::changed, this, &PrintController::autoprintChanged);
    connect(&debugMode, &SignalBase::changed, this, &PrintController::debugModeChanged);
    connect(&quickStartSeen, &SignalBase::changed, this, &PrintController::quickStartSeenChanged);
    connect(&defaultMargins, &SignalBase::changed, this, &PrintController::defaultMarginsChanged);
    connect(&printers, &SignalBase::changed, this, &PrintController::printersChanged);
    connect(&selectedPrinter, &SignalBase::changed, this, &PrintController::selectedPrinterChanged);
    connect(&confirmationPrintMode, &SignalBase::changed, this, &PrintController::confirmationPrintModeChanged);
    connect(&printSizes, &SignalBase::changed, this, &PrintController::printSizesChanged);
    connect(&kioskPinDigest, &SignalBase::changed, this, &PrintController::kioskPinChanged);
    connect(&kioskPhotoSource, &SignalBase::changed, this, &PrintController::kioskPhotoSourceChanged);
    connect(&kioskSelectedEventcode, &SignalBase::changed, this, &PrintController::kioskSelectedEventcodeChanged);
    connect(&kioskIdleVideoPath, &SignalBase::changed, this, &PrintController::kioskIdleVideoPathChanged);
    connect(&kioskSlideshowInterval, &SignalBase::changed, this, &PrintController::kioskSlideshowIntervalChanged);
    connect(&kioskInactivityTimeout, &SignalBase::changed, this, &PrintController::kioskInactivityTimeoutChanged);
    connect(&kioskSlideshowEnabled, &SignalBase::changed, this, &PrintController::kioskSlideshowEnabledChanged);
}

QVariantMap PrintController::defaultMarginsValue() const
{
    return marginsToVariant(defaultMargins.get());
}

void PrintController::setDefaultMargins(const QVariantMap &value)
{
    try {
        defaultMargins.set(MarginConfig::fromJson(toJson(value)));
    } catch (const std::exception &e) {
        log::error(QStringLiteral("[print] Default margins refused: ") + QString::fromUtf8(e.what()));
    }
}

QVariantList PrintController::printersValue() const
{
    QVariantList list;
    for (const Printer &printer : printers.get())
        list.append(printerToVariant(printer));
    return list;
}

QVariant PrintController::selectedPrinterValue() const
{
    const auto &selected = selectedPrinter.get();
    return selected ? QVariant(printerToVariant(*selected)) : QVariant();
}

QString PrintController::selectedPrinterName() const
{
    const auto &selected = selectedPrinter.get();
    return selected ? selected->name : QString();
}

bool PrintController::selectPrinter(const QString &name)
{
    if (name.isEmpty()) {
        selectedPrinter.set(std::nullopt);
        return true;
    }
    for (const Printer &printer : printers.get()) {
        if (printer.name == name) {
            selectedPrinter.set(printer);
            return true;
        }
    }
    return false;
}

QString PrintController::confirmationPrintModeValue() const
{
    return nameOf(confirmationPrintMode.get());
}

void PrintController::setConfirmationPrintMode(const QString &name)
{
    if (const auto mode = confirmationPrintModeFromName(name))
        confirmationPrintMode.set(*mode);
    else
        log::error(QStringLiteral("[print] Unknown test page mode refused: ") + name);
}

QVariantMap PrintController::printSizesValue() const
{
    QVariantMap result;
    if (!printSizes.value())
        return result;
    for (const auto &[mode, sizes] : *printSizes.value()) {
        QVariantList list;
        for (const PrintSizePtr &size : sizes)
            list.append(printSizeToVariant(*size));
        result.insert(nameOf(mode), list);
    }
    return result;
}

QString PrintController::kioskPhotoSourceValue() const
{
    return nameOf(kioskPhotoSource.get());
}

void PrintController::setKioskPhotoSource(const QString &name)
{
    if (const auto source = kioskPhotoSourceFromName(name))
        kioskPhotoSource.set(*source);
    else
        log::error(QStringLiteral("[print] Unknown kiosk photo source refused: ") + name);
}

void PrintController::setKioskSelectedEventcode(const QString &code)
{
    kioskSelectedEventcode.set(code.isEmpty() ? std::nullopt : std::optional<QString>(code));
}

void PrintController::setKioskIdleVideoPath(const QString &path)
{
    kioskIdleVideoPath.set(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
}

bool PrintController::setKioskPin(const QString &pin)
{
    if (pin.isEmpty() || !std::all_of(pin.begin(), pin.end(), [](QChar c) { return c.isDigit(); }))
        return false;
    changeKioskPin(pin);
    return true;
}

PendingOperation *PrintController::checkKioskPin(const QString &entry)
{
    return PendingOperation::start(this, verifyKioskPin(entry));
}

PendingOperation *PrintController::prepareKioskLaunch()
{
    return PendingOperation::start(this, kioskLaunchRefusal());
}

PendingOperation *PrintController::refresh()
{
    return PendingOperation::start(this, refreshAsync());
}

PendingOperation *PrintController::refreshPrintSizes()
{
    return PendingOperation::start(this, printSizes.refresh());
}

PendingOperation *PrintController::print(const QVariantList &photos, int copies, const QVariantMap &options)
{
    QList<Photo> list;
    try {
        for (const QVariant &photo : photos)
            list.append(Photo::fromMap(toJson(photo)));
    } catch (const std::exception &e) {
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
    PrintOptions printOptions;
    if (options.contains(QStringLiteral("mode"))) {
        const auto mode = printModeFromName(options.value(QStringLiteral("mode")).toString());
        if (!mode)
            return PendingOperation::failed(this, QStringLiteral("Unknown print mode"));
        printOptions.forcedMode = mode;
    }
    if (options.contains(QStringLiteral("size")))
        printOptions.forcedSize = printSizeFromVariant(options.value(QStringLiteral("size")).toMap());
    printOptions.manual = options.value(QStringLiteral("manual")).toBool();
    if (options.contains(QStringLiteral("sizeOverrides")))
        printOptions.sizeOverrides = textMap(options.value(QStringLiteral("sizeOverrides")).toMap());
    return PendingOperation::start(this, print(std::move(list), copies, std::move(printOptions)));
}

PendingOperation *PrintController::getDebugPrintInfo(const QVariantMap &photo, const QVariantMap &sizeOverrides)
{
    Photo parsed;
    try {
        parsed = Photo::fromMap(toJson(photo));
    } catch (const std::exception &e) {
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
    return PendingOperation::start(this, getDebugPrintInfo(std::move(parsed), textMap(sizeOverrides)),
                                   [](const db::Json &report) { return toVariant(report); });
}

PendingOperation *PrintController::getEffectiveMargins(const QString &printerName, const QVariantMap &size,
                                                       const QString &mode)
{
    const auto printMode = printModeFromName(mode);
    if (!printMode)
        return PendingOperation::failed(this, QStringLiteral("Unknown print mode"));
    Printer printer;
    printer.name = printerName;
    return PendingOperation::start(this, getEffectiveMargins(printer, *printSizeFromVariant(size), *printMode),
                                   [](const MarginConfig &margins) { return QVariant(marginsToVariant(margins)); });
}

} // namespace halvex
