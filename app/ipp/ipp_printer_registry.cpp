/*
 * Keeps the list of emulated printers in step with the wanted print sizes, each entry pairing an
 * IppPrinter with its advertiser. reconcile() lets one run through at a time and parks later
 * arguments; doReconcile() removes entries no longer wanted, replaces those whose name or URI
 * changed, adds the new ones and announces these last. During a co_await, stopAll(), another
 * caller or the destruction of the registry can come in between, so the code then checks its
 * QPointer before touching a member, looks positions up again and heeds m_stopped.
 */
#include "ipp/ipp_printer_registry.h"

#include "platform/log.h"

#include <QPointer>

#include <cmath>

namespace halvex {

IppPrinterRegistry::IppPrinterRegistry(QObject *parent, std::chrono::milliseconds advertiseSettle)
    : QObject(parent)
    , m_advertiseSettle(advertiseSettle)
{
}

IppPrinterRegistry::~IppPrinterRegistry() = default;

QString IppPrinterRegistry::keyFor(const PrintSize &size, PrintMode mode)
{
    return size.pageSize + QLatin1Char('-') + nameOf(mode);
}

namespace {

// The text without its last characters (whole ones, never half of a surrogate pair) until its
// UTF-8 form takes at most `bytes`.
QString cutToBytes(QString text, qsizetype bytes)
{
    // Needs a limit of at least 0: an empty text still takes 0 bytes, so a negative limit would
    // keep the loop from ending. Both calls in displayName() keep to this.
    while (text.toUtf8().size() > bytes) {
        qsizetype cut = 1;
        if (text.size() >= 2 && text.back().isLowSurrogate() && text.at(text.size() - 2).isHighSurrogate())
            cut = 2;
        text.chop(cut);
    }
    return text;
}

} // namespace

QString IppPrinterRegistry::displayName(const QString &baseName, const PrintSize &size, PrintMode mode)
{
    const QString modeSuffix =
        QLatin1Char(' ') + (mode == PrintMode::strip ? QStringLiteral("Strip") : QStringLiteral("Normal"));
    // The limit is in UTF-8 bytes, and the dash alone takes 3: a size named "4x6" in normal mode
    // gives a suffix of 5 + 3 + 7 = 15 bytes and leaves 48 for the printer name.
    const QString suffix = QStringLiteral(" \u2013 ") + size.displayName + modeSuffix;
    // A long printer name is shortened, never the size and mode: they are what tells a
    // guest's phone one emulated printer from another.
    const qsizetype room = kMaxNameBytes - suffix.toUtf8().size();
    if (room >= 0) {
        QString base = cutToBytes(baseName, room);
        // Spaces are trimmed only when the name was cut; a name that fits is used as it was given.
        if (base.size() < baseName.size()) {
            while (base.endsWith(QLatin1Char(' ')))
                base.chop(1);
        }
        return base + suffix;
    }
    // A size name too long to leave room for the printer's: the size is cut, the mode kept.
    return cutToBytes(size.displayName, kMaxNameBytes - modeSuffix.toUtf8().size()) + modeSuffix;
}

QString IppPrinterRegistry::resourcePath(const QString &key) { return QStringLiteral("ipp/print/") + key; }

QString IppPrinterRegistry::printerUri(const QString &hostname, int port, const QString &key)
{
    return QStringLiteral("ipp://%1.local:%2/%3").arg(hostname).arg(port).arg(resourcePath(key));
}

qsizetype IppPrinterRegistry::indexOf(const QString &key) const
{
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].key == key)
            return i;
    return -1;
}

std::optional<VirtualPrinterEntry> IppPrinterRegistry::entry(const QString &key) const
{
    const qsizetype i = indexOf(key);
    if (i < 0)
        return std::nullopt;
    return m_entries[i];
}

QCoro::Task<void> IppPrinterRegistry::reconcile(PrintSizesByMode printSizes, QString hostname, int port,
                                                QString baseName)
{
    QPointer<IppPrinterRegistry> self(this);
    m_stopped = false;
    Arguments args{std::move(printSizes), std::move(hostname), port, std::move(baseName)};
    // There is one slot: if B and C arrive while A runs, C overwrites B and B is not run. The
    // parked caller returns at once, before its printers exist.
    if (m_reconciling) {
        m_pending = std::move(args);
        m_pendingReconcile = true;
        co_return;
    }
    m_reconciling = true;
    try {
        co_await doReconcile(std::move(args));
    } catch (...) {
        // Without this reset a failed run would leave later calls parking their arguments with no
        // run to pick them up.
        if (self)
            m_reconciling = false;
        throw;
    }
    if (!self)
        co_return;
    m_reconciling = false;
    // m_reconciling is cleared by now, or the call below would park its own arguments. The slot is
    // emptied before that call so that it can take newer arguments during the run.
    if (m_pendingReconcile && !m_stopped && m_pending) {
        m_pendingReconcile = false;
        Arguments next = std::move(*m_pending);
        m_pending.reset();
        co_await reconcile(std::move(next.printSizes), std::move(next.hostname), next.port,
                           std::move(next.baseName));
    }
}

QCoro::Task<void> IppPrinterRegistry::doReconcile(Arguments args)
{
    QPointer<IppPrinterRegistry> self(this);

    struct Wanted {
        QString key;
        PrintSizePtr size;
        PrintMode mode;
    };
    QList<Wanted> wanted;
    for (const auto &[mode, sizes] : args.printSizes) {
        for (const auto &size : sizes) {
            if (!size)
                continue;
            const QString key = keyFor(*size, mode);
            auto it = std::find_if(wanted.begin(), wanted.end(), [&](const Wanted &w) { return w.key == key; });
            // Two sizes with one key would mean two printers at one path. The later size wins but
            // takes the place of the earlier one.
            if (it != wanted.end()) {
                it->size = size;
                it->mode = mode;
            } else {
                wanted.append(Wanted{key, size, mode});
            }
        }
    }
    auto isWanted = [&](const QString &key) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const Wanted &w) { return w.key == key; });
    };

    struct Unannounced {
        QString key;
        QString name;
        std::shared_ptr<IppAdvertiser> advertiser;
    };
    QList<Unannounced> unannounced;

    QStringList stale;
    for (const auto &e : m_entries)
        if (!isWanted(e.key))
            stale << e.key;
    for (const auto &key : stale) {
        if (m_stopped)
            co_return;
        const qsizetype i = indexOf(key);
        if (i < 0)
            continue;
        log::debug(QStringLiteral("[IppRegistry] Removing virtual printer: ") + key);
        // A copy of the shared pointer, so the advertiser outlives its entry while stop() is
        // running.
        auto advertiser = m_entries[i].advertiser;
        co_await advertiser->stop();
        if (!self)
            co_return;
        const qsizetype j = indexOf(key);
        if (j >= 0)
            m_entries.removeAt(j);
    }

    for (const auto &w : wanted) {
        if (m_stopped)
            co_return;
        const QString name = displayName(args.baseName, *w.size, w.mode);
        const QString uri = printerUri(args.hostname, args.port, w.key);
        const qsizetype existing = indexOf(w.key);
        if (existing >= 0) {
            const VirtualPrinterEntry &e = m_entries[existing];
            const bool nameChanged = e.name != name;
            const bool uriChanged = e.printer->printerUri() != uri;
            // An unchanged entry keeps its printer, and with it the jobs and the start time. A
            // changed one is dropped and rebuilt below: it starts with no jobs and moves to the
            // end of the list.
            if (!nameChanged && !uriChanged)
                continue;
            log::debug(QStringLiteral("[IppRegistry] Updating virtual printer ") + w.key
                       + (nameChanged ? QStringLiteral(" (name changed)") : QString())
                       + (uriChanged ? QStringLiteral(" (URI changed)") : QString()));
            auto advertiser = e.advertiser;
            co_await advertiser->stop();
            if (!self)
                co_return;
            const qsizetype j = indexOf(w.key);
            if (j >= 0)
                m_entries.removeAt(j);
        }

        // Millimetres times 100, rounded: 101.6 becomes 10160, the figure offeredMedia() uses for
        // 4 inches.
        auto printer = std::make_shared<IppPrinter>(name, uri, int(std::lround(w.size->width * 100)),
                                                    int(std::lround(w.size->height * 100)),
                                                    IppPrinter::mediaKeywordFromSize(*w.size));
        if (m_jobIds)
            printer->setJobIds(m_jobIds);
        // The printer answers from now on; the announcements follow once every new printer
        // answers (each takes a while to settle, and clients that know the address need not
        // wait for them).
        auto advertiser = std::make_shared<IppAdvertiser>(nullptr, m_advertiseSettle);
        m_entries.append(VirtualPrinterEntry{w.key, w.size, w.mode, printer, advertiser, name});
        log::debug(QStringLiteral("[IppRegistry] Added virtual printer: %1 (%2)").arg(name, w.key));
        unannounced.append(Unannounced{w.key, name, advertiser});
    }

    for (const Unannounced &fresh : std::as_const(unannounced)) {
        if (m_stopped)
            co_return;  // stopAll stops every entry's advertiser and forgets the entries
        const qsizetype i = indexOf(fresh.key);
        // The key alone does not tell; comparing advertisers shows whether the entry is still the
        // one added in this run.
        if (i < 0 || m_entries[i].advertiser != fresh.advertiser)
            continue;  // gone or replaced meanwhile
        co_await fresh.advertiser->start(fresh.name, args.port, resourcePath(fresh.key));
        if (!self)
            co_return;
        if (m_stopped) {
            // stopAll came while this printer was being announced: it must not outlive the stop.
            co_await fresh.advertiser->stop();
            co_return;
        }
    }
}

QCoro::Task<void> IppPrinterRegistry::stopAll()
{
    QPointer<IppPrinterRegistry> self(this);
    // Set before the first wait, so a run in progress sees it at its next check; dropping the
    // parked arguments keeps that run from starting another.
    m_stopped = true;
    m_pendingReconcile = false;
    m_pending.reset();
    // A copy, since m_entries may change during the waits; it also keeps the advertisers alive
    // until the loop is through.
    const QList<VirtualPrinterEntry> current = m_entries;
    for (const auto &e : current) {
        co_await e.advertiser->stop();
        if (!self)
            co_return;
    }
    m_entries.clear();
    log::debug(QStringLiteral("[IppRegistry] All virtual printers stopped"));
}

} // namespace halvex
