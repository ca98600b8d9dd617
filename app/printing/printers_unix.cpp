#include "printing/printers_unix.h"

#include "cups/cups_client.h"
#include "cups/cups_errors.h"
#include "models/number_format.h"
#include "platform/log.h"
#include "printing/printer_config.h"

#include <QScopeGuard>
#include <QStringList>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace halvex {
namespace {

const QString printLogName = QStringLiteral("printers_unix@print");

// One PostScript point is 1/72 inch.
constexpr double millimetresPerPoint = 25.4 / 72;

// The page margins go to CUPS in points from the effective margins, never as stored.
bool isMarginKey(const QString &name)
{
    return name == QLatin1String("page-top") || name == QLatin1String("page-bottom")
           || name == QLatin1String("page-left") || name == QLatin1String("page-right");
}

// Sets the option, keeping the place of one that is already there.
void setOption(UnixOptionList &options, const QString &name, const QString &value)
{
    for (auto &[n, v] : options) {
        if (n == name) {
            v = value;
            return;
        }
    }
    options.emplace_back(name, value);
}

// libcups sends page margins as whole points and would cut a fraction off: the margin is
// rounded to the nearest point here, so the page keeps the margin closest to the one asked.
QString marginFromMmToPostScriptUnits(double mm)
{
    return formatFixed(PrintersUnix::printedMarginPoints(mm), 2);
}

bool hasOption(const UnixOptionList &options, const QString &name)
{
    return std::any_of(options.begin(), options.end(),
                       [&name](const auto &option) { return option.first.compare(name, Qt::CaseInsensitive) == 0; });
}

// A stored option value as text: texts as they are, numbers and booleans by their text form.
QString optionText(const std::string &name, const db::Json &value)
{
    switch (value.type()) {
    case db::Json::value_t::string: return QString::fromStdString(value.get<std::string>());
    case db::Json::value_t::boolean: return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case db::Json::value_t::number_integer: return QString::number(value.get<qint64>());
    case db::Json::value_t::number_unsigned: return QString::number(value.get<quint64>());
    case db::Json::value_t::number_float: return formatDouble(value.get<double>());
    case db::Json::value_t::null:
    case db::Json::value_t::discarded: throw PrinterOptionError("printer option \"" + name + "\" has no value");
    default: return QString::fromStdString(value.dump());
    }
}

std::vector<Printer> toPrinters(const std::vector<cups::Destination> &destinations)
{
    std::vector<Printer> printers;
    printers.reserve(destinations.size());
    for (const auto &d : destinations)
        printers.push_back(Printer{d.name, d.isDefault, PrintersUnix::getPrinterStatus(d.state, d.stateReasons)});
    return printers;
}

} // namespace

PrintersUnix::PrintersUnix(std::shared_ptr<db::Database> database)
    : m_db(std::move(database))
{
}

double PrintersUnix::printedMarginPoints(double mm)
{
    return std::round(mm / 25.4 * 72);
}

PrinterStatus PrintersUnix::getPrinterStatus(int state, const std::optional<QString> &reasons)
{
    if (reasons && reasons->contains(QLatin1String("offline")))
        return PrinterStatus::disconnected;
    switch (state) {
    case 3: return PrinterStatus::connected;
    case 4: return PrinterStatus::printing;
    case 5: return PrinterStatus::error;
    default: return PrinterStatus::disconnected;
    }
}

QCoro::Task<std::vector<Printer>> PrintersUnix::list()
{
    const std::vector<cups::Destination> destinations = co_await cups::getDestinations();
    co_return toPrinters(destinations);
}

QCoro::Task<std::optional<std::vector<Printer>>> PrintersUnix::tryList()
{
    const std::optional<std::vector<cups::Destination>> destinations = co_await cups::tryGetDestinations();
    if (!destinations)
        co_return std::nullopt;
    co_return toPrinters(*destinations);
}

QCoro::Task<std::vector<PrintSizePtr>> PrintersUnix::supportedSizes(Printer printer)
{
    const auto cache = m_sizeCache;
    const auto lookups = m_sizeLookups;
    const QString name = printer.name;
    if (const auto cached = cache->find(name); cached != cache->end()) {
        // A copy: QCoro moves from a non-const lvalue handed to co_return, emptying the cache.
        co_return std::vector<PrintSizePtr>(cached->second);
    }
    // A lookup of the same printer in flight answers this asker too, whatever it answers: a
    // CUPS that does not answer is waited for once, not once per asker.
    if (const auto pending = lookups->find(name); pending != lookups->end()) {
        const std::shared_ptr<SizeLookup> lookup = pending->second;
        QFuture<void> ended = lookup->ended.future();
        co_await ended;
        if (lookup->sizes)
            co_return std::vector<PrintSizePtr>(*lookup->sizes);
    }
    // Ends the lookup for those waiting on it, however it ends.
    auto lookup = std::make_shared<SizeLookup>();
    lookup->ended.start();
    lookups->insert_or_assign(name, lookup);
    const auto ended = qScopeGuard([lookups, name, lookup] {
        const auto mine = lookups->find(name);
        if (mine != lookups->end() && mine->second == lookup)
            lookups->erase(mine);
        lookup->ended.finish();
    });
    const std::vector<cups::DestinationMediaSize> read = co_await cups::getAllDestMedia(name);
    std::vector<PrintSizePtr> sizes;
    if (const auto filled = cache->find(name); filled != cache->end()) {
        // Another call filled the cache meanwhile: its objects are the ones to keep.
        sizes = filled->second;
    } else {
        for (const auto &media : read) {
            sizes.push_back(std::make_shared<const PrintSize>(PrintSize{
                media.displayName, media.ppdName, media.width * millimetresPerPoint, media.height * millimetresPerPoint}));
        }
        // An empty answer mostly means the queue or CUPS was not up yet; keeping it would leave
        // the printer without sizes until the next start, so it is asked again next time.
        if (!sizes.empty())
            cache->emplace(name, sizes);
    }
    lookup->sizes = sizes;
    co_return sizes;
}

QCoro::Task<std::vector<PrinterOption>> PrintersUnix::supportedOptions(Printer printer)
{
    const QString name = printer.name;
    const std::vector<cups::DestinationOption> read = co_await cups::getDestinationOptions(name);
    std::vector<PrinterOption> options;
    for (const auto &o : read)
        options.push_back(PrinterOption{o.keyword, o.text, o.defaultChoice, o.choices});
    co_return options;
}

QCoro::Task<std::pair<int, int>> PrintersUnix::getDpi(Printer printer)
{
    const QString name = printer.name;
    const std::optional<std::pair<int, int>> dpi = co_await cups::getDpi(name);
    if (!dpi)
        throw DpiUnavailableError();
    co_return *dpi;
}

QCoro::Task<UnixOptionList> PrintersUnix::getOptions(Printer printer, PrintSize size, PrintMode mode)
{
    const db::Value record = co_await m_db->get(printerOptionsStore, recordKey(printer, size, mode));
    UnixOptionList options;
    if (!record)
        co_return options;
    if (!record->is_object())
        throw PrinterOptionError("printer options of " + recordKey(printer, size, mode).toStdString()
                                 + " are not an option map");
    for (const auto &[name, value] : record->items())
        options.emplace_back(QString::fromStdString(name), optionText(name, value));
    co_return options;
}

UnixOptionList PrintersUnix::jobOptions(int copies, std::optional<PrintOrientation> orientation, const PrintSize &size,
                                        const UnixOptionList &stored,
                                        const std::optional<MarginConfig> &effectiveMargins, bool logBleed)
{
    UnixOptionList options;
    options.emplace_back(QStringLiteral("copies"), QString::number(copies));
    options.emplace_back(QStringLiteral("PageSize"), size.pageSize);
    if (orientation)
        options.emplace_back(QStringLiteral("orientation-requested"),
                             *orientation == PrintOrientation::portrait ? QStringLiteral("3") : QStringLiteral("4"));
    // The job's own options (copies, page size, orientation) win: a stored option of the same
    // name, such as an imported configuration's "copies", must not replace what was asked.
    const UnixOptionList own = options;
    for (const auto &[name, value] : stored) {
        if (!isMarginKey(name) && !hasOption(own, name))
            setOption(options, name, value);
    }
    if (effectiveMargins) {
        const auto bleeds = [](const std::optional<double> &mm) { return mm && *mm != 0; };
        if (bleeds(effectiveMargins->bleedHorizontalMm) || bleeds(effectiveMargins->bleedVerticalMm)) {
            if (logBleed)
                log::info(QStringLiteral("Bleed enabled - skipping margins to allow edge-to-edge printing"), printLogName);
        } else {
            const std::pair<const char *, std::optional<double>> margins[] = {
                {"page-top", effectiveMargins->topMm},
                {"page-bottom", effectiveMargins->bottomMm},
                {"page-left", effectiveMargins->leftMm},
                {"page-right", effectiveMargins->rightMm},
            };
            for (const auto &[name, mm] : margins) {
                if (mm)
                    setOption(options, QString::fromLatin1(name), marginFromMmToPostScriptUnits(*mm));
            }
        }
    }
    return options;
}

QCoro::Task<std::shared_ptr<cups::JobSentAhead>> PrintersUnix::sendAhead(int copies, QString file, PrintMode mode,
                                                                         std::optional<PrintOrientation> orientation,
                                                                         PrintSize size, Printer printer,
                                                                         std::optional<MarginConfig> effectiveMargins)
{
    std::shared_ptr<cups::JobSentAhead> ahead;
    try {
        const UnixOptionList stored = co_await getOptions(printer, size, mode);
        const UnixOptionList options = jobOptions(copies, orientation, size, stored, effectiveMargins, false);
        const QString name = printer.name;
        QCoro::Task<std::shared_ptr<cups::JobSentAhead>> sending = cups::sendAhead(name, file, options, file);
        ahead = co_await std::move(sending);
    } catch (const std::exception &) {
        // Nothing sent: print() submits the job whole and reports what fails then.
    }
    co_return ahead;
}

QCoro::Task<int> PrintersUnix::print(int copies, QString file, PrintMode mode,
                                      std::optional<PrintOrientation> orientation, PrintSize size, Printer printer,
                                      std::optional<MarginConfig> effectiveMargins,
                                      std::shared_ptr<cups::JobSentAhead> ahead)
{
    const UnixOptionList stored = co_await getOptions(printer, size, mode);
    const UnixOptionList options = jobOptions(copies, orientation, size, stored, effectiveMargins);

    QStringList pairs;
    for (const auto &[name, value] : options)
        pairs.append(name + QStringLiteral(": ") + value);
    log::info(QLatin1Char('{') + pairs.join(QStringLiteral(", ")) + QLatin1Char('}'), printLogName);

    const QString name = printer.name;
    // Sent ahead with other options (changed meanwhile), it is dropped and the file sent whole.
    QCoro::Task<cups::PrintFileResult> submitting = cups::printFile(name, file, options, file, std::move(ahead));
    const cups::PrintFileResult result = co_await std::move(submitting);
    if (!result && result.unanswered)
        throw cups::CupsUnavailableError("CUPS is not reachable: " + result.error.toStdString());
    if (!result)
        throw PrintJobRefusedError(result.error.toStdString());
    co_return result.jobId;
}

QCoro::Task<db::Json> PrintersUnix::exportConfig(Printer printer)
{
    co_return co_await exportPrinterConfig(m_db, printer.name);
}

QCoro::Task<std::optional<QString>> PrintersUnix::importConfig(QString printerName, db::Json configuration)
{
    co_return co_await importPrinterConfig(m_db, std::move(printerName), std::move(configuration));
}

} // namespace halvex
