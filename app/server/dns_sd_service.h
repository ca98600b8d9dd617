#pragma once

// Announces one service (name, type, port, TXT record) through the local Avahi daemon, on
// the application's event loop. start() completes once the daemon has established the
// announcement and throws when it cannot be made (no daemon, a name conflict, a time-out).
// Withdrawn by stop() or when the object goes.

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace halvex {

class DnsSdService : public QObject
{
    Q_OBJECT

public:
    explicit DnsSdService(QObject *parent = nullptr);
    ~DnsSdService() override;

    QCoro::Task<void> start(QString name, QString type, quint16 port, QStringList txt = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    QCoro::Task<void> stop();

    [[nodiscard]] bool isEstablished() const;

    struct Private;

Q_SIGNALS:
    void stateChanged();

private:
    std::unique_ptr<Private> d;
};

} // namespace halvex
