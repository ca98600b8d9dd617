#pragma once

// Announces one emulated printer over DNS-SD for as long as a child process of the
// system's DNS-SD tool runs: `dns-sd -R` where it exists, else Avahi's `avahi-publish -s`
// with the same service type, subtype and TXT record. Stopping the process withdraws it;
// the process also ends with ours, however ours ends, so no announcement outlives it.

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace halvex {

class IppAdvertiser : public QObject
{
    Q_OBJECT

public:
    // settle: how long start() waits before it reports the announcement as made.
    explicit IppAdvertiser(QObject *parent = nullptr,
                           std::chrono::milliseconds settle = std::chrono::milliseconds(500));
    ~IppAdvertiser() override;

    // Announces the printer; never fails (a missing or failing tool is logged).
    QCoro::Task<void> start(QString name, int port, QString resourcePath);
    // Withdraws the announcement; never fails.
    QCoro::Task<void> stop();

    // The running tool process, or null.
    [[nodiscard]] QProcess *process() const { return m_process; }

    // The TXT record entries of an announcement.
    static QStringList txtRecord(const QString &name, const QString &resourcePath);
    // The tool's arguments: dns-sd's (-R ...) or avahi-publish's (-s --no-fail --subtype ... -- ...).
    static QStringList dnsSdArguments(const QString &name, int port, const QString &resourcePath);
    static QStringList avahiArguments(const QString &name, int port, const QString &resourcePath);

private:
    QPointer<QProcess> m_process;
    std::chrono::milliseconds m_settle;
};

} // namespace halvex
