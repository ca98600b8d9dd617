#pragma once

// One emulated network printer as IPP clients see it: its fixed printer attributes, the
// jobs it has received and the one medium it offers. Nothing of it is stored.

#include "ipp/ipp_job.h"
#include "ipp/ipp_message.h"
#include "models/print_types.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halvex {

class IppPrinter
{
public:
    // Finished jobs kept for job queries; older ones are pruned.
    static constexpr int kMaxKeptJobs = 100;
    // A job still waiting for its Send-Document this long after Create-Job is aborted (and
    // then pruned), so jobs whose document never comes do not pile up. Age, not count, decides:
    // one client's burst of jobs never ends another client's fresh one.
    static constexpr std::chrono::minutes kPendingJobLifetime{5};
    // The last guard against a flood within that time: beyond this many waiting jobs the
    // oldest are aborted. A waiting job holds no document, so the figure can be high.
    static constexpr int kMaxPendingJobs = 10'000;

    // mediaWidth/mediaHeight in hundredths of a millimetre; without both the printer offers
    // the five default photo media.
    IppPrinter(QString name, QString printerUri, std::optional<int> mediaWidth = std::nullopt,
               std::optional<int> mediaHeight = std::nullopt, std::optional<QString> mediaKeyword = std::nullopt);

    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] const QString &printerUri() const { return m_printerUri; }
    [[nodiscard]] int state() const { return m_state; }
    [[nodiscard]] const QList<IppJobPtr> &jobs() const { return m_jobs; }
    [[nodiscard]] const QDateTime &startTime() const { return m_startTime; }
    [[nodiscard]] int nextJobId() const { return m_nextJobId; }
    [[nodiscard]] std::optional<int> mediaWidth() const { return m_mediaWidth; }
    [[nodiscard]] std::optional<int> mediaHeight() const { return m_mediaHeight; }
    [[nodiscard]] const std::optional<QString> &mediaKeyword() const { return m_mediaKeyword; }

    // The printer attributes for the requested names ("all" for every one), in table order.
    [[nodiscard]] QList<IppAttribute> attributes(const QStringList &requested) const;

    // Makes a job from the document and the request's operation and job-template attributes.
    // Throws IppRequestError for a wrongly typed value or copies outside 1 to 999. The job
    // belongs to the client at clientAddress.
    IppJobPtr createJob(QByteArray data, const IppMessage &request, const QString &clientAddress = {});

    // The job with that id, or null.
    [[nodiscard]] IppJobPtr getJob(int id) const;

    // The media keyword of a print size ("na_index-4x6_4x6in", "custom_100x150mm_100x150mm").
    static QString mediaKeywordFromSize(const PrintSize &size);

    // An encoded answer kept for one list of requested names: its bytes, and where the values
    // that change between answers (each a fixed-width value) stand in them, -1 when absent.
    struct EncodedAnswer {
        QByteArray bytes;
        qsizetype queuedJobCountAt = -1;
        qsizetype upTimeAt = -1;
        qsizetype currentTimeAt = -1;
    };
    // Get-Printer-Attributes answers by requested names: what this printer answers depends only
    // on its fixed description, so they are built once and kept as long as the printer.
    [[nodiscard]] QHash<QStringList, EncodedAnswer> &encodedAnswers() { return m_encodedAnswers; }
    // The number of jobs pending or processing.
    [[nodiscard]] int queuedJobCount() const;

    // For tests: a printer that started at another time.
    void setStartTime(QDateTime startTime) { m_startTime = std::move(startTime); }
    // Where job ids come from (ids that keep rising across starts); without one the printer
    // counts from 1.
    void setJobIds(std::function<int()> nextId) { m_jobIds = std::move(nextId); }
    // For tests: the clock that ages waiting jobs.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

private:
    struct Medium {
        QString keyword;
        int width;
        int height;
    };
    [[nodiscard]] QList<Medium> offeredMedia() const;
    // Every attribute in table order, built once; the changing values are placeholders.
    [[nodiscard]] const QList<IppAttribute> &fixedAttributes() const;
    // Aborts the jobs that waited too long for their document.
    void expireWaitingJobs();
    // The count guard on waiting jobs, then the pruning of finished ones.
    void cleanupOldJobs();

    QString m_name;
    QString m_printerUri;
    int m_state = 3;
    QList<IppJobPtr> m_jobs;
    QDateTime m_startTime;
    int m_nextJobId = 0;
    std::optional<int> m_mediaWidth;
    std::optional<int> m_mediaHeight;
    std::optional<QString> m_mediaKeyword;
    mutable QList<IppAttribute> m_fixedAttributes;
    QHash<QStringList, EncodedAnswer> m_encodedAnswers;
    std::function<QDateTime()> m_clock;
    std::function<int()> m_jobIds;
};

using IppPrinterPtr = std::shared_ptr<IppPrinter>;

} // namespace halvex
