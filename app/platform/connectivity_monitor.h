#pragma once

// Tells whether the cloud service can be reached: checked at once, on every distinct
// change of the computer's network connections and every 30 seconds.

#include "platform/connectivity_status.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halvex {

// The kind of one active network connection, as a connectivity source reports it.
enum class ConnectionType { ethernet, wifi, mobile, other };

// The platform's network connectivity monitor: the current connection types and a
// notification when they may have changed.
class ConnectionTypeSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] virtual QList<ConnectionType> current() const = 0;

Q_SIGNALS:
    void changed(const QList<halvex::ConnectionType> &types);
};

// Reads the interfaces that are up (loopback excluded) and again whenever the kernel reports a
// change of a link or an address (a routing socket), so an idle station is not woken to look;
// where no such socket can be opened it looks again every few seconds instead. Emits changed()
// when the list differs from the last one.
class InterfaceConnectionSource : public ConnectionTypeSource
{
    Q_OBJECT
public:
    explicit InterfaceConnectionSource(QObject *parent = nullptr,
                                       std::chrono::milliseconds period = std::chrono::seconds(5));
    ~InterfaceConnectionSource() override;
    [[nodiscard]] QList<ConnectionType> current() const override;

private:
    bool watchKernelChanges();
    void drainChanges();
    void readAgain();

    QTimer m_timer;
    QList<ConnectionType> m_last;
    int m_changes = -1;
    QSocketNotifier *m_notifier = nullptr;
};

class ConnectivityMonitor : public QObject
{
    Q_OBJECT
    /// Whether the cloud service can be reached; unknown until the first check ends.
    Q_PROPERTY(halvex::ConnectivityStatus status READ status NOTIFY statusChanged)
    /// The status by name: "unknown", "noNetwork", "noServer", "online" or "noInternet".
    Q_PROPERTY(QString statusName READ statusName NOTIFY statusChanged)
public:
    // Checks again now (the diagnostics' retry); finishes when the check has.
    Q_INVOKABLE halvex::PendingOperation *recheck();
    [[nodiscard]] QString statusName() const { return nameOf(m_status.get()); }

    using ApiUrl = std::function<std::optional<QString>()>;

    struct Options {
        std::chrono::milliseconds period = std::chrono::seconds(30);
        // A check gives up after this long (the HEAD request must not hang forever).
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(15);
    };

    // source: the connection types (owned); apiUrl: the cloud base address, or nothing yet.
    ConnectivityMonitor(std::unique_ptr<ConnectionTypeSource> source, ApiUrl apiUrl, Options options,
                        QObject *parent = nullptr);
    ConnectivityMonitor(std::unique_ptr<ConnectionTypeSource> source, ApiUrl apiUrl, QObject *parent = nullptr)
        : ConnectivityMonitor(std::move(source), std::move(apiUrl), Options{}, parent)
    {
    }

    [[nodiscard]] ConnectivityStatus status() const { return m_status.get(); }

    // Computes the status for a list of connection types.
    static QCoro::Task<ConnectivityStatus> getConnectivityStatus(QList<ConnectionType> types, ApiUrl apiUrl,
                                                                 QNetworkAccessManager &network,
                                                                 std::chrono::milliseconds timeout);

Q_SIGNALS:
    void statusChanged();

private:
    QCoro::Task<void> check(QList<ConnectionType> types);

    std::unique_ptr<ConnectionTypeSource> m_source;
    ApiUrl m_apiUrl;
    Options m_options;
    QNetworkAccessManager m_network;
    QTimer m_timer;
    QList<ConnectionType> m_lastTypes;
    bool m_haveLast = false;
    quint64 m_checks = 0;
    Signal<ConnectivityStatus> m_status{ConnectivityStatus::unknown};
};

} // namespace halvex
