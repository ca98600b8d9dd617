#include "printing/printers.h"

#include "db/database.h"
#include "platform/async.h"
#include "printing/print_settings.h"
#include "printing/printers_unix.h"

namespace halvex {
namespace {

std::unique_ptr<PrintersPlatform> &backEnd()
{
    static std::unique_ptr<PrintersPlatform> instance;
    return instance;
}

// Reads the printer's sizes into the back-end's cache, quietly: whoever asks for them
// meanwhile takes this answer and reports what fails. Holds nothing but the name, so it may
// outlive the back-end.
QCoro::Task<void> readSizesAhead(QString printerName)
{
    try {
        // Named before the await: README, Conventions.
        Printer printer{printerName};
        if (Printers::isInitialized())
            (void)co_await Printers::instance().supportedSizes(printer);
    } catch (...) {
    }
}

} // namespace

QCoro::Task<void> Printers::initialize(std::shared_ptr<db::Database> database)
{
    backEnd() = std::make_unique<PrintersUnix>(database);
    // Reading a printer's sizes from CUPS takes several requests; the saved printer's are
    // asked for now, so they are in by the time the print controller and the emulated
    // printers want them, a good part of start-up later.
    const db::Value saved = co_await database->get(printSettings::store, printSettings::selectedPrinterKey);
    if (saved && saved->is_string() && !saved->get<std::string>().empty())
        startDetached(readSizesAhead(QString::fromStdString(saved->get<std::string>())));
}

PrintersPlatform &Printers::instance()
{
    if (!backEnd())
        throw PrintersNotInitialized();
    return *backEnd();
}

bool Printers::isInitialized()
{
    return backEnd() != nullptr;
}

void Printers::reset()
{
    backEnd().reset();
}

} // namespace halvex
