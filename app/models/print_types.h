#pragma once

// The plain value types that describe the computer's printers, what they can print and
// how a photo is laid on the sheet.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace halvex {
namespace PrintEnums {
Q_NAMESPACE

// Views switch on the position of the value, so the order is fixed.
enum class PrinterStatus { connected, disconnected, printing, error };
Q_ENUM_NS(PrinterStatus)

enum class PrinterChangeType { appeared, disappeared, renamed };
Q_ENUM_NS(PrinterChangeType)

enum class PrintOrientation { portrait, landscape };
Q_ENUM_NS(PrintOrientation)

// A strip print lays the image twice onto one sheet, which the printer cuts in two.
enum class PrintMode { normal, strip };
Q_ENUM_NS(PrintMode)

// The value's name ("connected", "renamed", "landscape", "strip"): the form in which a value
// leaves the program (web API, record keys, stored photos).
[[nodiscard]] QString nameOf(PrinterStatus value);
[[nodiscard]] QString nameOf(PrinterChangeType value);
[[nodiscard]] QString nameOf(PrintOrientation value);
[[nodiscard]] QString nameOf(PrintMode value);

// The text form: "PrinterStatus.connected", "PrinterChangeType.renamed",
// "PrintOrientation.portrait", "PrintMode.strip".
[[nodiscard]] QString toString(PrinterStatus value);
[[nodiscard]] QString toString(PrinterChangeType value);
[[nodiscard]] QString toString(PrintOrientation value);
[[nodiscard]] QString toString(PrintMode value);

// The value with exactly that name (case-sensitive), none otherwise.
[[nodiscard]] std::optional<PrinterStatus> printerStatusFromName(const QString &name);
[[nodiscard]] std::optional<PrintOrientation> printOrientationFromName(const QString &name);
[[nodiscard]] std::optional<PrintMode> printModeFromName(const QString &name);

} // namespace PrintEnums

using PrintEnums::PrinterStatus;
using PrintEnums::PrinterChangeType;
using PrintEnums::PrintOrientation;
using PrintEnums::PrintMode;
using PrintEnums::nameOf;
using PrintEnums::toString;
using PrintEnums::printerStatusFromName;
using PrintEnums::printOrientationFromName;
using PrintEnums::printModeFromName;

// Whether a printer with this status is usable (listed as connected): connected or printing.
[[nodiscard]] inline bool isUsable(PrinterStatus status)
{
    return status == PrinterStatus::connected || status == PrinterStatus::printing;
}

// One page size that a printer's driver offers. Sizes have identity only: two sizes with the
// same fields are still different sizes, so there is deliberately no operator== or hash;
// code that needs identity holds a PrintSizePtr and compares pointers.
struct PrintSize {
    QString displayName{};  // the driver's human name of the size ("4x6")
    QString pageSize{};     // the driver's page-size keyword, sent to CUPS as "PageSize"
    double width = 0;       // millimetres
    double height = 0;      // millimetres
};
using PrintSizePtr = std::shared_ptr<const PrintSize>;

// One local printer as CUPS reports it; the name is its identity.
struct Printer {
    QString name{};  // the CUPS destination name
    bool isDefault = false;
    PrinterStatus status = PrinterStatus::connected;

    // Equal by name only: a list compared by value does not see status changes.
    friend bool operator==(const Printer &a, const Printer &b) { return a.name == b.name; }
};

[[nodiscard]] inline size_t qHash(const Printer &printer, size_t seed = 0) noexcept
{
    return qHash(printer.name, seed);
}

// One difference between two successive printer lists.
struct PrinterChange {
    PrinterChangeType type = PrinterChangeType::appeared;
    Printer printer{};                 // the printer that appeared or disappeared, or its new self
    std::optional<QString> oldName{};  // the former name; only for renamed
};

// One option of a printer's driver (PPD option).
struct PrinterOption {
    QString property{};      // the option keyword
    QString label{};         // the option's human text
    QString defaultValue{};  // the keyword of the driver's default choice (empty when none)
    QStringList values{};    // the keywords of all choices, in the driver's order

    // {Property: "PageSize", Label: "Media Size", Default Value: "4x6", Values: [4x6, 5x7]}
    [[nodiscard]] QString toString() const;
};

// The key of a printer's options for one size and mode: "Studio Printer/4x6/strip".
[[nodiscard]] QString recordKey(const Printer &printer, const PrintSize &size, PrintMode mode);

} // namespace halvex

template<>
struct std::hash<halvex::Printer> {
    size_t operator()(const halvex::Printer &printer) const noexcept { return qHash(printer.name); }
};
