#include "printing/printers.h"

#include "printing/printers_unix.h"

namespace halvex {
namespace {

std::unique_ptr<PrintersPlatform> &backEnd()
{
    static std::unique_ptr<PrintersPlatform> instance;
    return instance;
}

} // namespace

QCoro::Task<void> Printers::initialize(std::shared_ptr<db::Database> database)
{
    backEnd() = std::make_unique<PrintersUnix>(std::move(database));
    co_return;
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
