#pragma once

// The manual device dialog's connection test: a plain GET of "print-connection" on the
// device's port, answered within 5 seconds or reported as timed out.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class QNetworkAccessManager;

namespace halvex {

struct ConnectionTestResult {
    bool success = false;
    QString message;  // the result box's text
};

// Runs one test; never throws.
// The network manager is shared so that a test outlives the dialog that started it.
QCoro::Task<ConnectionTestResult> testDeviceConnection(std::shared_ptr<QNetworkAccessManager> network, QString host, int port,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One dialog's test state for QML. Destroying it (the dialog closed) drops a running
// test's outcome.
class DeviceConnectionTester : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// A test is running.
    Q_PROPERTY(bool testing READ testing NOTIFY changed)
    /// The message of the last test, "" before the first.
    Q_PROPERTY(QString result READ result NOTIFY changed)
    /// Whether the last test succeeded.
    Q_PROPERTY(bool success READ success NOTIFY changed)
    /// How long a test waits, in milliseconds.
    Q_PROPERTY(int timeoutMs MEMBER m_timeoutMs)
public:
    explicit DeviceConnectionTester(QObject *parent = nullptr);
    ~DeviceConnectionTester() override;

    [[nodiscard]] bool testing() const { return m_testing; }
    [[nodiscard]] const QString &result() const { return m_result; }
    [[nodiscard]] bool success() const { return m_success; }

    /// Starts a test of host and port (the previous result is cleared at once).
    Q_INVOKABLE void test(const QString &host, int port);

Q_SIGNALS:
    void changed();
    void finished();

private:
    QCoro::Task<void> run(QString host, int port);

    std::shared_ptr<QNetworkAccessManager> m_network;
    bool m_testing = false;
    QString m_result;
    bool m_success = false;
    int m_timeoutMs = 5000;
    quint64 m_generation = 0;
};

} // namespace halvex
