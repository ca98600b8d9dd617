/*
 * Maps the printing enums to texts and back, and builds texts from printer values. nameOf is the
 * base: toString puts the type name in front, the FromName functions search for a value whose name
 * equals the text, and recordKey ends with the mode's name. Changing a name here therefore also
 * changes which texts are recognized and, for a mode, the record keys.
 */
#include "models/print_types.h"

namespace halvex {
namespace PrintEnums {

QString nameOf(PrinterStatus value)
{
    switch (value) {
    case PrinterStatus::connected: return QStringLiteral("connected");
    case PrinterStatus::disconnected: return QStringLiteral("disconnected");
    case PrinterStatus::printing: return QStringLiteral("printing");
    case PrinterStatus::error: return QStringLiteral("error");
    }
    // Reached for a number outside the enumerators, such as a cast one; the empty text matches no
    // name on the way back.
    return {};
}

QString nameOf(PrinterChangeType value)
{
    switch (value) {
    case PrinterChangeType::appeared: return QStringLiteral("appeared");
    case PrinterChangeType::disappeared: return QStringLiteral("disappeared");
    case PrinterChangeType::renamed: return QStringLiteral("renamed");
    }
    return {};
}

QString nameOf(PrintOrientation value)
{
    switch (value) {
    case PrintOrientation::portrait: return QStringLiteral("portrait");
    case PrintOrientation::landscape: return QStringLiteral("landscape");
    }
    return {};
}

QString nameOf(PrintMode value)
{
    switch (value) {
    case PrintMode::normal: return QStringLiteral("normal");
    case PrintMode::strip: return QStringLiteral("strip");
    }
    return {};
}

QString toString(PrinterStatus value)
{
    return QStringLiteral("PrinterStatus.") + nameOf(value);
}

QString toString(PrinterChangeType value)
{
    return QStringLiteral("PrinterChangeType.") + nameOf(value);
}

QString toString(PrintOrientation value)
{
    return QStringLiteral("PrintOrientation.") + nameOf(value);
}

QString toString(PrintMode value)
{
    return QStringLiteral("PrintMode.") + nameOf(value);
}

std::optional<PrinterStatus> printerStatusFromName(const QString &name)
{
    // The list is written by hand: an enumerator missing from it has a name but is not found by
    // it.
    for (auto value : {PrinterStatus::connected, PrinterStatus::disconnected, PrinterStatus::printing,
                       PrinterStatus::error}) {
        if (nameOf(value) == name)
            return value;
    }
    return std::nullopt;
}

std::optional<PrintOrientation> printOrientationFromName(const QString &name)
{
    for (auto value : {PrintOrientation::portrait, PrintOrientation::landscape}) {
        if (nameOf(value) == name)
            return value;
    }
    return std::nullopt;
}

std::optional<PrintMode> printModeFromName(const QString &name)
{
    for (auto value : {PrintMode::normal, PrintMode::strip}) {
        if (nameOf(value) == name)
            return value;
    }
    return std::nullopt;
}

} // namespace PrintEnums

QString PrinterOption::toString() const
{
    // The four-text arg fills the places in one pass, so a "%2" inside a property or label stays
    // as it is.
    return QStringLiteral("{Property: \"%1\", Label: \"%2\", Default Value: \"%3\", Values: [%4]}")
        .arg(property, label, defaultValue, values.join(QStringLiteral(", ")));
}

QString recordKey(const Printer &printer, const PrintSize &size, PrintMode mode)
{
    // Built from the driver's keyword, not displayName, so sizes with the same keyword share a
    // key.
    return printer.name + QLatin1Char('/') + size.pageSize + QLatin1Char('/') + nameOf(mode);
}

} // namespace halvex
