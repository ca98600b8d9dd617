#pragma once

// One print job received by an emulated printer. Lives in memory only, in its printer's
// job list; the job intake holds a reference while it works on it.

#include "ipp/ipp_message.h"

#include <QFuture>
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halvex {

// RFC 8011 job-state values.
namespace IppJobState {
constexpr int pending = 3;
constexpr int pendingHeld = 4;
constexpr int processing = 5;
constexpr int processingStopped = 6;
constexpr int canceled = 7;
constexpr int aborted = 8;
constexpr int completed = 9;
} // namespace IppJobState

class IppJob
{
public:
    IppJob(int id, const QString &printerUri, QByteArray documentData, std::optional<QString> jobName,
           std::optional<QString> userName, std::optional<QString> compression,
           std::optional<QString> documentFormat, int copies, QDateTime printerStartTime,
           QString clientAddress = {});

    [[nodiscard]] int id() const { return m_id; }
    [[nodiscard]] const QString &uri() const { return m_uri; }
    [[nodiscard]] int state() const { return m_state; }
    [[nodiscard]] const std::optional<QString> &jobName() const { return m_jobName; }
    [[nodiscard]] const std::optional<QString> &userName() const { return m_userName; }
    [[nodiscard]] const std::optional<QString> &compression() const { return m_compression; }
    [[nodiscard]] const std::optional<QString> &documentFormat() const { return m_documentFormat; }
    [[nodiscard]] int copies() const { return m_copies; }
    [[nodiscard]] const QDateTime &createdAt() const { return m_createdAt; }
    [[nodiscard]] const std::optional<QDateTime> &processingAt() const { return m_processingAt; }
    [[nodiscard]] const std::optional<QDateTime> &completedAt() const { return m_completedAt; }
    [[nodiscard]] const QByteArray &documentData() const { return m_documentData; }
    [[nodiscard]] const QDateTime &printerStartTime() const { return m_printerStartTime; }
    // Why the job ended as it did ("job-state-message"); empty while there is nothing to say.
    [[nodiscard]] const QString &stateMessage() const { return m_stateMessage; }
    // The remote address of the client that made the job ("" when not known, as for a job
    // taken up again after a restart).
    [[nodiscard]] const QString &clientAddress() const { return m_clientAddress; }
    // Whether a request from that address and requesting-user-name comes from the job's own
    // client: only it may cancel the job (as CUPS lets only a job's owner cancel it).
    [[nodiscard]] bool isOwnedBy(const QString &clientAddress, const std::optional<QString> &userName) const;
    // Finished: canceled, aborted or completed.
    [[nodiscard]] bool isFinished() const;

    // Send-Document: the document arrives later than the job.
    void setDocumentData(QByteArray data) { m_documentData = std::move(data); }
    // The document is held elsewhere now (the intake's files and road).
    void releaseDocumentData();
    void setDocumentFormat(std::optional<QString> format) { m_documentFormat = std::move(format); }

    // None of these checks the current state.
    void markProcessing();
    void markCompleted();
    void abort();
    // Aborts with the reason clients read in "job-state-message".
    void abort(const QString &reason);
    void cancel();
    // What clients read in "job-state-message" while the job goes on (why it waits, say);
    // "" says nothing.
    void setStateMessage(const QString &message) { m_stateMessage = message; }

    // The answer to the request that brought the document waits until this finishes (the
    // intake keeping the document first); nothing is waited for unless it is set.
    void holdAnswerUntil(QFuture<void> kept) { m_answerHold = std::move(kept); }
    [[nodiscard]] const QFuture<void> &answerHold() const { return m_answerHold; }
    // The document could not be kept: that request is answered with this IPP status and
    // message instead of the job, so the client does not take it for accepted.
    void refuseAnswer(int status, QString message) { m_answerRefusal = std::pair{status, std::move(message)}; }
    [[nodiscard]] const std::optional<std::pair<int, QString>> &answerRefusal() const { return m_answerRefusal; }

    // The job's attributes for the requested names ("all" for every one), in table order.
    [[nodiscard]] QList<IppAttribute> attributes(const QStringList &requested) const;

private:
    [[nodiscard]] int uptimeSeconds(const QDateTime &at) const;

    int m_id;
    QString m_uri;
    int m_state = IppJobState::pending;
    std::optional<QString> m_jobName;
    std::optional<QString> m_userName;
    std::optional<QString> m_compression;
    std::optional<QString> m_documentFormat;
    int m_copies;
    QDateTime m_createdAt;
    std::optional<QDateTime> m_processingAt;
    std::optional<QDateTime> m_completedAt;
    QByteArray m_documentData;
    QDateTime m_printerStartTime;
    QString m_clientAddress;
    QString m_stateMessage;
    QFuture<void> m_answerHold;
    std::optional<std::pair<int, QString>> m_answerRefusal;
};

using IppJobPtr = std::shared_ptr<IppJob>;

} // namespace halvex
