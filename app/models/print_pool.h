#pragma once

// Print pools: named groups of printers that share out the photos of their size labels
// ("4x6", "4x6 strip"). Stored in "print-pools" by id; the run-time fields of a member
// (job count, status) are never stored.

#include "db/database.h"
#include "models/print_types.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace halvex {

// A stored pool or member that breaks the reading rules of fromMap.
class PrintPoolFormatError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// One member of a pool; its printer name is its identity.
struct PoolPrinter {
    Q_GADGET
    Q_PROPERTY(QString printerName MEMBER printerName)
    Q_PROPERTY(int priority MEMBER priority)
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(int jobCount MEMBER jobCount)
    Q_PROPERTY(halvex::PrintEnums::PrinterStatus status MEMBER status)

public:
    QString printerName;  // the CUPS printer name
    int priority = 0;     // lower is preferred when queue lengths tie
    bool enabled = true;  // a disabled member never receives photos
    int jobCount = 0;     // run-time: unfinished jobs in the printer's queue
    PrinterStatus status = PrinterStatus::connected;  // run-time

    // {"printer_name", "priority", "enabled"}
    [[nodiscard]] db::Json toMap() const;
    // Throws PrintPoolFormatError when "printer_name" is no text, or "priority" / "enabled"
    // are present but no integer / bool.
    [[nodiscard]] static PoolPrinter fromMap(const db::Json &map);
    // The same member with the given run-time state.
    [[nodiscard]] PoolPrinter copyWith(int newJobCount, PrinterStatus newStatus) const;

    [[nodiscard]] bool operator==(const PoolPrinter &other) const { return printerName == other.printerName; }
};

struct PrintPool {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QList<halvex::PoolPrinter> printers MEMBER printers)
    Q_PROPERTY(QStringList sizes MEMBER sizes)
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(bool isDefault MEMBER isDefault)

public:
    QString id;                  // version-4 UUID, fixed at creation
    QString name;
    QList<PoolPrinter> printers; // in the order they were chosen
    QStringList sizes;           // size labels, alone or followed by " strip"
    bool enabled = true;         // a disabled pool takes no photos and is never the default
    bool isDefault = false;      // takes the photos no other pool handles

    // Arguments of copyWith; what is not given keeps its value.
    struct Changes {
        std::optional<QString> name = std::nullopt;
        std::optional<QList<PoolPrinter>> printers = std::nullopt;
        std::optional<QStringList> sizes = std::nullopt;
        std::optional<bool> enabled = std::nullopt;
        std::optional<bool> isDefault = std::nullopt;
    };

    // {"id", "name", "printers", "sizes", "enabled", "is_default"}
    [[nodiscard]] db::Json toMap() const;
    // Throws PrintPoolFormatError when the record breaks the rules.
    [[nodiscard]] static PrintPool fromMap(const db::Json &map);
    [[nodiscard]] PrintPool copyWith(const Changes &changes) const;

    // The members whose enabled flag is set, in member order.
    [[nodiscard]] QList<PoolPrinter> enabledPrinters() const;
    // Whether sizes holds exactly this label.
    [[nodiscard]] bool handlesSize(const QString &label) const { return sizes.contains(label); }

    [[nodiscard]] bool operator==(const PrintPool &other) const { return id == other.id; }
};

inline const QString poolStore = QStringLiteral("print-pools");
inline const QString poolSettingsStore = QStringLiteral("pool-settings");

} // namespace halvex

Q_DECLARE_METATYPE(halvex::PoolPrinter)
Q_DECLARE_METATYPE(halvex::PrintPool)
