/*
 * Keeps the state of one print job and turns it into the attributes a client can ask for. The
 * constructor fixes identity, owner and creation time; the state changes then stamp times or drop
 * the document, and attributes() reads whatever has been recorded by then. Times are kept as
 * date-times and become seconds since the printer's start only when reported. There is no locking
 * here, so calls on one job must not overlap across threads.
 */
#include "ipp/ipp_job.h"

#include "ipp/ipp_clock.h"

namespace halvex {

// The job URI is the printer URI, a slash and the id, so a printer URI ending in "/office" and id
// 12 give "/office/12". attributes() relies on this form to get the printer URI back.
IppJob::IppJob(int id, const QString &printerUri, QByteArray documentData, std::optional<QString> jobName,
               std::optional<QString> userName, std::optional<QString> compression,
               std::optional<QString> documentFormat, int copies, QDateTime printerStartTime,
               QString clientAddress)
    : m_id(id)
    , m_uri(printerUri + QLatin1Char('/') + QString::number(id))
    , m_jobName(std::move(jobName))
    , m_userName(std::move(userName))
    , m_compression(std::move(compression))
    , m_documentFormat(std::move(documentFormat))
    , m_copies(copies)
    , m_createdAt(ippLocalNow())
    , m_documentData(std::move(documentData))
    , m_printerStartTime(std::move(printerStartTime))
    , m_clientAddress(std::move(clientAddress))
{
}

// Both address and name must match. Two absent names compare equal, so a job sent without a name
// belongs to a nameless request from the same address; an absent name and an empty one differ.
bool IppJob::isOwnedBy(const QString &clientAddress, const std::optional<QString> &userName) const
{
    // A job whose client is not known belongs to nobody who asks now.
    return !m_clientAddress.isEmpty() && clientAddress == m_clientAddress && userName == m_userName;
}

bool IppJob::isFinished() const
{
    return m_state == IppJobState::canceled || m_state == IppJobState::aborted || m_state == IppJobState::completed;
}

void IppJob::markProcessing()
{
    m_state = IppJobState::processing;
    m_processingAt = ippLocalNow();
}

void IppJob::markCompleted()
{
    m_completedAt = ippLocalNow();
    m_state = IppJobState::completed;
    releaseDocumentData();
}

// Leaves the state message alone, so a text set earlier with setStateMessage() is still reported
// after the abort.
void IppJob::abort()
{
    m_state = IppJobState::aborted;
    releaseDocumentData();
}

void IppJob::abort(const QString &reason)
{
    m_stateMessage = reason;
    abort();
}

void IppJob::cancel() { m_state = IppJobState::canceled; }

// Drops only this job's share of the buffer: QByteArray is implicitly shared, so copies held
// elsewhere stay intact.
void IppJob::releaseDocumentData() { m_documentData = QByteArray(); }

// Whole seconds, with the fraction cut off: 12999 ms after the start gives 12.
int IppJob::uptimeSeconds(const QDateTime &at) const
{
    return int(m_printerStartTime.msecsTo(at) / 1000);
}

// The fixed sequence of add() calls sets the order of the answer, so order and repeats in
// `requested` have no effect. Names not in the table are skipped silently, and an empty list
// yields no attributes.
QList<IppAttribute> IppJob::attributes(const QStringList &requested) const
{
    const bool all = requested.contains(QStringLiteral("all"));
    // makeValue runs only for a wanted name, and its return type picks the IppValue alternative,
    // which must suit the tag.
    QList<IppAttribute> out;
    // Builds an attribute only when it was asked for.
    auto add = [&](const char *name, quint8 tag, auto &&makeValue) {
        const QString n = QLatin1String(name);
        if (all || requested.contains(n))
            out.append(IppAttribute::of(n, tag, IppValue(makeValue())));
    };
    // Both forms of a time come from one optional, so they are either both real values or both
    // "no-value" under the noValue tag.
    auto addTime = [&](const char *timeName, const char *dateName, const std::optional<QDateTime> &at) {
        if (at) {
            add(timeName, IppTag::integer, [&] { return qint32(uptimeSeconds(*at)); });
            add(dateName, IppTag::dateTime, [&] { return *at; });
        } else {
            add(timeName, IppTag::noValue, [] { return QStringLiteral("no-value"); });
            add(dateName, IppTag::noValue, [] { return QStringLiteral("no-value"); });
        }
    };

    add("job-id", IppTag::integer, [&] { return qint32(m_id); });
    add("job-uri", IppTag::uri, [&] { return m_uri; });
    add("job-state", IppTag::enumeration, [&] { return qint32(m_state); });
    // Cuts at the last slash, which is the one the constructor added, since an id holds none:
    // "/office/12" gives "/office".
    add("job-printer-uri", IppTag::uri, [&] { return m_uri.left(m_uri.lastIndexOf(QLatin1Char('/'))); });
    add("job-printer-up-time", IppTag::integer,
        [&] { return qint32(uptimeSeconds(ippLocalNow())); });
    add("job-name", IppTag::nameWithoutLanguage, [&] { return m_jobName.value_or(QStringLiteral("Untitled")); });
    add("job-originating-user-name", IppTag::nameWithoutLanguage,
        [&] { return m_userName.value_or(QStringLiteral("unknown")); });
    add("job-state-reasons", IppTag::keyword, [] { return QStringLiteral("none"); });
    // With no message the attribute is left out even when asked for by name, rather than sent
    // empty.
    if (!m_stateMessage.isEmpty())
        add("job-state-message", IppTag::textWithoutLanguage, [&] { return m_stateMessage; });
    add("time-at-creation", IppTag::integer, [&] { return qint32(uptimeSeconds(m_createdAt)); });
    add("date-time-at-creation", IppTag::dateTime, [&] { return m_createdAt; });
    add("attributes-charset", IppTag::charset, [] { return QStringLiteral("utf-8"); });
    add("attributes-natural-language", IppTag::naturalLanguage, [] { return QStringLiteral("en-us"); });
    addTime("time-at-processing", "date-time-at-processing", m_processingAt);
    addTime("time-at-completed", "date-time-at-completed", m_completedAt);
    return out;
}

} // namespace halvex
