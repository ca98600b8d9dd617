#pragma once

// Printer configurations: everything the user set for one printer (driver options and
// margins per size and mode, disabled sizes, the two rotation flags) as one JSON object,
// exchanged as ".pcfg" files and delivered by the remote configuration.

#include "db/database.h"
#include "models/print_types.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex {

// The platform a configuration is written for and the only one this build imports; the
// remote configuration lists its "printerConfigs" under the same name.
#ifdef __APPLE__
inline const QString printerConfigPlatform = QStringLiteral("macos");
#else
inline const QString printerConfigPlatform = QStringLiteral("linux");
#endif

inline const QString printerConfigFileExtension = QStringLiteral(".pcfg");

// The answer of an import of a configuration made for another platform.
inline const QString printerConfigWrongPlatformMessage = QStringLiteral("Configuration is not for on this platform");

// A configuration member of the wrong type, or a file that holds no configuration object.
class PrinterConfigError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// The configuration of the printer built from its stores: "printer", "platform",
// "rotateLandscapeImages"/"rotatePortraitImages" (only when true), "disabledSizes" (only
// when stored), "options" (size/mode key to the stored option map, in key order).
QCoro::Task<db::Json> exportPrinterConfig(std::shared_ptr<db::Database> database, QString printerName);

// Writes the configuration into the stores of printerName in one transaction: either all of
// it or nothing. Adds and replaces, never removes. Answers none when applied, or
// printerConfigWrongPlatformMessage (writing nothing). Throws PrinterConfigError for a
// missing "options" object or a member of the wrong type.
QCoro::Task<std::optional<QString>> importPrinterConfig(std::shared_ptr<db::Database> database, QString printerName,
                                                        db::Json configuration);

// Why an option map may not be stored under the size and mode key `sizeMode` of a printer
// with these sizes and driver options, or none when it may. A map holds only the driver's
// own option keywords, each with one of its own choices (a text), and the print adjustment
// keys of MarginConfig, each a number of bounded size and magnitude; an entry the printer's
// record holds already (`stored`, null when there is none) stays as it is.
[[nodiscard]] std::optional<QString> refusedPrinterOptions(const std::vector<PrintSizePtr> &sizes,
                                                           const std::vector<PrinterOption> &driverOptions,
                                                           const QString &sizeMode, const db::Json &options,
                                                           const db::Json &stored);

// The file form: compact JSON text in UTF-8.
[[nodiscard]] QByteArray encodePrinterConfig(const db::Json &configuration);
// Reads a file's text; throws PrinterConfigError when it is not a JSON object.
[[nodiscard]] db::Json decodePrinterConfig(const QByteArray &text);

} // namespace halvex
