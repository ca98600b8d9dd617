/*
 * Answers attribute queries for one emulated IPP printer and takes in its jobs, all in memory. The
 * attribute table is built on first use from the name, the URI and the offered media; attributes()
 * then copies the requested entries and puts live values into three of them. createJob() checks
 * the request, takes an id, aborts waiting jobs that are too old, appends the new job and lets
 * cleanupOldJobs() trim the list. Jobs are appended as they are created, so position in m_jobs
 * stands for age, and the trimming relies on that.
 */
#include "ipp/ipp_printer.h"

#include "ipp/ipp_clock.h"
#include "platform/log.h"

#include <cmath>

namespace halvex {
namespace {

const QStringList &urfSupported()
{
    static const QStringList v{QStringLiteral("SRGB24"), QStringLiteral("W8"),    QStringLiteral("CP1"),
                               QStringLiteral("PQ3-4-5"), QStringLiteral("RS300"), QStringLiteral("IS1"),
                               QStringLiteral("MT1-2-3-8-11"), QStringLiteral("OB10"), QStringLiteral("DM1")};
    return v;
}

QList<IppValue> textValues(const QStringList &texts)
{
    QList<IppValue> out;
    out.reserve(texts.size());
    for (const auto &t : texts)
        out.append(t);
    return out;
}

IppAttribute intMember(const char *name, int value)
{
    return IppAttribute::of(QLatin1String(name), IppTag::integer, qint32(value));
}

// Both sides are in hundredths of a millimetre, so a 4x6 inch sheet is 10160 by 15240 (4 x 2540
// and 6 x 2540).
IppCollection mediaSize(int width, int height)
{
    return IppCollection{{intMember("x-dimension", width), intMember("y-dimension", height)}};
}

// The margin of the bordered variant of each medium in "media-col-database", in hundredths of
// a millimetre. A driverless CUPS queue names a medium whose four margins are 0 "<size>.Borderless"
// while it takes its default size's name from "media-col-default" without that suffix: with
// borderless media only, its default size is one it does not have, and it falls back to Letter.
// The bordered variant gives the default a size of that name; its margin is the smallest there
// is, since the station fills the whole paper with whatever page it receives.
constexpr int kBorderedMargin = 1;

IppCollection mediaCol(const QString &keyword, int width, int height, int margin = 0)
{
    return IppCollection{{
        IppAttribute::of(QStringLiteral("media-size"), IppTag::begCollection, mediaSize(width, height)),
        IppAttribute::of(QStringLiteral("media-size-name"), IppTag::keyword, keyword),
        intMember("media-top-margin", margin),
        intMember("media-bottom-margin", margin),
        intMember("media-left-margin", margin),
        intMember("media-right-margin", margin),
        IppAttribute::of(QStringLiteral("media-type"), IppTag::keyword, QStringLiteral("photographic")),
    }};
}

} // namespace

IppPrinter::IppPrinter(QString name, QString printerUri, std::optional<int> mediaWidth,
                       std::optional<int> mediaHeight, std::optional<QString> mediaKeyword)
    : m_name(std::move(name))
    , m_printerUri(std::move(printerUri))
    , m_startTime(ippLocalNow())
    , m_mediaWidth(mediaWidth)
    , m_mediaHeight(mediaHeight)
    , m_mediaKeyword(std::move(mediaKeyword))
{
}

QList<IppPrinter::Medium> IppPrinter::offeredMedia() const
{
    // Both dimensions are needed to offer a single medium; with just one of them set, the default
    // list below is used. A missing keyword becomes an empty string.
    if (m_mediaWidth && m_mediaHeight)
        return {Medium{m_mediaKeyword.value_or(QString()), *m_mediaWidth, *m_mediaHeight}};
    // The order matters: the first entry becomes media-default and media-col-default. The list
    // must stay non-empty, as the attribute table calls first() on it.
    return {
        {QStringLiteral("na_index-4x6_4x6in"), 10160, 15240},
        {QStringLiteral("na_5x7_5x7in"), 12700, 17780},
        {QStringLiteral("custom_6x8in_6x8in"), 15240, 20320},
        {QStringLiteral("custom_2x6in_2x6in"), 5080, 15240},
        {QStringLiteral("custom_2x8in_2x8in"), 5080, 20320},
    };
}

const QList<IppAttribute> &IppPrinter::fixedAttributes() const
{
    // A filled table marks the work as done, so values read here, such as m_name and m_state, are
    // those of the first call. m_fixedAttributes is mutable because this const method fills it.
    if (!m_fixedAttributes.isEmpty())
        return m_fixedAttributes;
    QList<IppAttribute> &out = m_fixedAttributes;
    out.reserve(41);
    // makeValues runs at once, inside the call, so the lambdas below may capture locals by
    // reference. The order of the add() calls is the order in which attributes() returns the
    // entries.
    auto add = [&](const char *name, quint8 tag, auto &&makeValues) {
        out.append(IppAttribute::of(QLatin1String(name), tag, QList<IppValue>(makeValues())));
    };
    auto one = [](IppValue v) { return QList<IppValue>{std::move(v)}; };
    auto keywords = [](std::initializer_list<const char *> words) {
        QList<IppValue> v;
        for (const char *w : words)
            v.append(QString::fromLatin1(w));
        return v;
    };

    // Read once and shared by the media attributes below, so keywords, sizes and collections
    // describe the same media in the same order.
    const QList<Medium> media = offeredMedia();
    auto mediaKeywords = [&] {
        QList<IppValue> v;
        for (const auto &m : media)
            v.append(m.keyword);
        return v;
    };
    auto mediaCols = [&] {
        QList<IppValue> v;
        for (const auto &m : media)
            v.append(mediaCol(m.keyword, m.width, m.height));
        return v;
    };
    const IppResolution dpi300{300, 300, 3};

    add("printer-uri-supported", IppTag::uri, [&] { return one(m_printerUri); });
    add("uri-security-supported", IppTag::keyword, [&] { return keywords({"none"}); });
    add("uri-authentication-supported", IppTag::keyword, [&] { return keywords({"none"}); });
    add("printer-name", IppTag::nameWithLanguage,
        [&] { return one(IppLangString{QStringLiteral("en-us"), m_name}); });
    add("printer-state", IppTag::enumeration, [&] { return one(qint32(m_state)); });
    add("printer-state-reasons", IppTag::keyword, [&] { return keywords({"none"}); });
    add("ipp-versions-supported", IppTag::keyword, [&] { return keywords({"1.1", "2.0"}); });
    add("operations-supported", IppTag::enumeration, [&] {
        QList<IppValue> v;
        for (int op : {2, 4, 5, 6, 10, 11, 8, 9})
            v.append(qint32(op));
        return v;
    });
    add("charset-configured", IppTag::charset, [&] { return keywords({"utf-8"}); });
    add("charset-supported", IppTag::charset, [&] { return keywords({"utf-8"}); });
    add("natural-language-configured", IppTag::naturalLanguage, [&] { return keywords({"en-us"}); });
    add("generated-natural-language-supported", IppTag::naturalLanguage, [&] { return keywords({"en-us"}); });
    add("document-format-default", IppTag::mimeMediaType, [&] { return keywords({"image/jpeg"}); });
    add("document-format-supported", IppTag::mimeMediaType,
        [&] { return keywords({"image/urf", "image/jpeg", "image/png", "application/octet-stream"}); });
    add("printer-is-accepting-jobs", IppTag::boolean, [&] { return one(true); });
    // The three values that change are filled in by attributes().
    add("queued-job-count", IppTag::integer, [&] { return one(qint32(0)); });
    add("pdl-override-supported", IppTag::keyword, [&] { return keywords({"not-attempted"}); });
    add("printer-up-time", IppTag::integer, [&] { return one(qint32(0)); });
    // The null date only holds the place: name, tag and position come from the table, and
    // attributes() sets the value on its own copy.
    add("printer-current-time", IppTag::dateTime, [&] { return one(QDateTime()); });
    add("compression-supported", IppTag::keyword, [&] { return keywords({"none"}); });
    add("printer-info", IppTag::textWithoutLanguage, [&] { return one(m_name); });
    add("printer-make-and-model", IppTag::textWithoutLanguage, [&] { return keywords({"Pellora Halvex"}); });
    add("color-supported", IppTag::boolean, [&] { return one(true); });
    add("print-color-mode-default", IppTag::keyword, [&] { return keywords({"color"}); });
    add("print-color-mode-supported", IppTag::keyword, [&] { return keywords({"color", "monochrome"}); });
    // The same bounds are enforced in createJob(); change both together, or clients are offered
    // counts that are then refused.
    add("copies-supported", IppTag::rangeOfInteger, [&] { return one(IppRange{1, 999}); });
    add("sides-supported", IppTag::keyword, [&] { return keywords({"one-sided"}); });
    add("sides-default", IppTag::keyword, [&] { return keywords({"one-sided"}); });
    add("media-default", IppTag::keyword, [&] { return one(media.first().keyword); });
    add("media-supported", IppTag::keyword, mediaKeywords);
    add("media-ready", IppTag::keyword, mediaKeywords);
    add("urf-supported", IppTag::keyword, [&] { return textValues(urfSupported()); });
    add("which-jobs-supported", IppTag::keyword, [&] { return keywords({"completed", "not-completed"}); });
    add("multiple-document-handling-supported", IppTag::keyword, [&] { return keywords({"single-document"}); });
    add("media-col-supported", IppTag::keyword, [&] {
        return keywords({"media-size", "media-size-name", "media-type", "media-top-margin", "media-bottom-margin",
                         "media-left-margin", "media-right-margin"});
    });
    add("media-col-default", IppTag::begCollection, [&] {
        const Medium &m = media.first();
        return one(mediaCol(m.keyword, m.width, m.height));
    });
    add("media-col-ready", IppTag::begCollection, mediaCols);
    // Each medium borderless, then with the smallest margin (see kBorderedMargin).
    add("media-col-database", IppTag::begCollection, [&] {
        // Two collections a medium: the five defaults give ten, a single configured medium gives
        // two.
        QList<IppValue> v;
        for (const auto &m : media) {
            v.append(mediaCol(m.keyword, m.width, m.height));
            v.append(mediaCol(m.keyword, m.width, m.height, kBorderedMargin));
        }
        return v;
    });
    add("media-size-supported", IppTag::begCollection, [&] {
        QList<IppValue> v;
        for (const auto &m : media)
            v.append(mediaSize(m.width, m.height));
        return v;
    });
    add("printer-resolution-default", IppTag::resolution, [&] { return one(dpi300); });
    add("printer-resolution-supported", IppTag::resolution, [&] { return one(dpi300); });
    return out;
}

int IppPrinter::queuedJobCount() const
{
    int queued = 0;
    for (const auto &job : m_jobs)
        if (job->state() == IppJobState::pending || job->state() == IppJobState::processing)
            ++queued;
    return queued;
}

// Walks the table rather than the request: a name asked for twice appears once, and a name the
// table lacks is dropped silently. "all" anywhere in the list selects everything, and an empty
// list selects nothing.
QList<IppAttribute> IppPrinter::attributes(const QStringList &requested) const
{
    const bool all = requested.contains(QStringLiteral("all"));
    const QList<IppAttribute> &fixed = fixedAttributes();
    QList<IppAttribute> out;
    out.reserve(all ? fixed.size() : requested.size());
    // One reading of the clock for both time attributes.
    std::optional<QDateTime> now;
    // The reading waits until a time attribute turns up, so other requests do not touch the clock.
    auto clock = [&]() -> const QDateTime & {
        if (!now)
            now = ippLocalNow();
        return *now;
    };
    for (const auto &a : fixed) {
        if (!all && !requested.contains(a.name))
            continue;
        // The copy is what gets a live value; the cached table keeps its placeholders for later
        // calls.
        out.append(a);
        if (a.name == QLatin1String("queued-job-count")) {
            out.last().values = {qint32(queuedJobCount())};
        } else if (a.name == QLatin1String("printer-up-time")) {
            // Whole seconds with the rest cut off: 59,999 ms give 59. The division is done in 64
            // bits before the value is narrowed.
            out.last().values = {qint32(m_startTime.msecsTo(clock()) / 1000)};
        } else if (a.name == QLatin1String("printer-current-time")) {
            out.last().values = {clock()};
        }
    }
    return out;
}

IppJobPtr IppPrinter::createJob(QByteArray data, const IppMessage &request, const QString &clientAddress)
{
    const auto *operation = IppRequest::operationAttributes(request);
    const auto *jobTemplate = IppRequest::groupAttributes(request, IppGroupTag::job);

    // Every value is checked before the id is handed out, so a refused request uses none.
    const int copies = IppRequest::integer(jobTemplate, QStringLiteral("copies")).value_or(1);
    // A request without the attribute counts as 1 copy; 0 and 1000 are both refused.
    if (copies < 1 || copies > 999)
        throw IppRequestError(IppStatus::attributesOrValuesNotSupported,
                              QStringLiteral("copies %1 outside 1-999").arg(copies), QStringLiteral("copies"));
    auto jobName = IppRequest::name(operation, QStringLiteral("job-name"));
    auto userName = IppRequest::name(operation, QStringLiteral("requesting-user-name"));
    auto compression = IppRequest::text(operation, QStringLiteral("compression"));
    auto format = IppRequest::text(operation, QStringLiteral("document-format"));

    // m_nextJobId holds the last id handed out: it starts at 0, so without an id source the first
    // job gets 1 and the next 2. An id from the source is stored there too.
    const int id = m_jobIds ? m_jobIds() : m_nextJobId + 1;
    m_nextJobId = id;
    auto job = std::make_shared<IppJob>(id, m_printerUri, std::move(data), std::move(jobName), std::move(userName),
                                        std::move(compression), std::move(format), copies, m_startTime,
                                        clientAddress);
    // Aging comes before the append and looks only at earlier jobs. The trimming comes after it,
    // so the limits count the new job, and jobs just aborted for their age can be pruned in the
    // same call.
    expireWaitingJobs();
    m_jobs.append(job);
    cleanupOldJobs();
    log::debug(QStringLiteral("[IppPrinter] Job #%1 created: %2 from %3")
                   .arg(id)
                   .arg(job->jobName().value_or(QStringLiteral("untitled")),
                        job->userName().value_or(QStringLiteral("unknown"))));
    return job;
}

void IppPrinter::expireWaitingJobs()
{
    // Runs only as part of createJob(), with no timer behind it, so a job past its lifetime is
    // aborted when the next job arrives. The time is read once and applied to the whole list.
    const QDateTime now = m_clock ? m_clock() : ippLocalNow();
    const qint64 lifetimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPendingJobLifetime).count();
    for (const auto &job : m_jobs) {
        // Strictly greater: at exactly 5 minutes, 300,000 ms, a job is still kept.
        if (job->state() == IppJobState::pending && job->createdAt().msecsTo(now) > lifetimeMs) {
            log::debug(QStringLiteral("[IppPrinter] Job #%1 got no document within %2 minutes, aborting it")
                           .arg(job->id())
                           .arg(kPendingJobLifetime.count()));
            job->abort();
        }
    }
}

void IppPrinter::cleanupOldJobs()
{
    qsizetype pending = 0;
    for (const auto &job : m_jobs)
        if (job->state() == IppJobState::pending)
            ++pending;
    // Starts at the oldest job and stops as soon as the count is back at the limit: with 10,002
    // waiting jobs the two oldest are aborted. The job just added stands last and is therefore
    // spared.
    for (qsizetype i = 0; pending > kMaxPendingJobs && i < m_jobs.size(); ++i) {
        const auto &job = m_jobs[i];
        if (job->state() != IppJobState::pending)
            continue;
        log::debug(QStringLiteral("[IppPrinter] Job #%1 still awaits its document, aborting it to make room")
                       .arg(job->id()));
        job->abort();
        --pending;
    }

    if (m_jobs.size() <= kMaxKeptJobs)
        return;
    qsizetype toRemove = m_jobs.size() - kMaxKeptJobs;
    // Takes the oldest finished jobs and leaves unfinished ones in place, so the list can stay
    // above 100: with 103 jobs of which 2 are finished, 101 remain. toRemove is captured by
    // reference and counts down as the list is visited from the front.
    m_jobs.removeIf([&](const IppJobPtr &job) {
        if (toRemove > 0 && job->isFinished()) {
            --toRemove;
            return true;
        }
        return false;
    });
}

// A pruned job gives null just like an unknown id. The shared pointer keeps a returned job alive
// even if it is pruned later.
IppJobPtr IppPrinter::getJob(int id) const
{
    for (const auto &job : m_jobs)
        if (job->id() == id)
            return job;
    return nullptr;
}

QString IppPrinter::mediaKeywordFromSize(const PrintSize &size)
{
    // Rounding to whole millimetres absorbs small differences between inch and metric figures:
    // 101.6 and 102 both become 102.
    const long w = std::lround(size.width);
    const long h = std::lround(size.height);
    // Smaller side first, so orientation does not matter: 152.4 by 101.6 mm gives "102x152" and
    // finds the 4x6 inch keyword.
    const QString key = QStringLiteral("%1x%2").arg(std::min(w, h)).arg(std::max(w, h));
    static const QHash<QString, QString> known{
        {QStringLiteral("102x152"), QStringLiteral("na_index-4x6_4x6in")},
        {QStringLiteral("127x178"), QStringLiteral("na_5x7_5x7in")},
        {QStringLiteral("152x203"), QStringLiteral("custom_6x8in_6x8in")},
        {QStringLiteral("51x152"), QStringLiteral("custom_2x6in_2x6in")},
        {QStringLiteral("51x203"), QStringLiteral("custom_2x8in_2x8in")},
        {QStringLiteral("89x127"), QStringLiteral("na_3.5x5_3.5x5in")},
    };
    const auto it = known.constFind(key);
    if (it != known.constEnd())
        return *it;
    // Here the sides keep the order given, unlike in the lookup key: 150 by 100 mm becomes
    // custom_150x100mm_150x100mm.
    const QString dims = QStringLiteral("%1x%2mm").arg(w).arg(h);
    return QStringLiteral("custom_") + dims + QLatin1Char('_') + dims;
}

} // namespace halvex
