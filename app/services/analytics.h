#pragma once

// Reports printed photos over the GA4 Measurement Protocol. Events are queued durably in
// store "analytics-events" and sent in batches by a listener on that store, so events
// logged offline go out later, also after a restart.

#include "db/database.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace halvex {

class Analytics : public QObject
{
    Q_OBJECT
    /// The installation's analytics client identifier.
    Q_PROPERTY(QString clientId READ clientId CONSTANT)
public:
    struct Settings {
        // The collection endpoint; https, or http on a loopback host.
        QUrl endpoint = QUrl(QStringLiteral("https://www.google-analytics.com/mp/collect"));
        QString measurementId = defaultMeasurementId();
        QString apiSecret = defaultApiSecret();
        int timeoutMs = 10000;
    };

    [[nodiscard]] static QString defaultMeasurementId();
    [[nodiscard]] static QString defaultApiSecret();

    // Builds the object and starts the listener at once.
    static QCoro::Task<std::shared_ptr<Analytics>> create(QString clientId, std::shared_ptr<db::Database> db);
    static QCoro::Task<std::shared_ptr<Analytics>> create(QString clientId, std::shared_ptr<db::Database> db,
                                                          Settings settings);

    ~Analytics() override;

    // Queues one "photo_printed" event with the given parameters (an object); returns at
    // once, and a failing write is not reported.
    void logEvent(const db::Json &params);

    // Stops listening; queued events stay for the next start.
    void dispose();

    [[nodiscard]] const QString &clientId() const { return m_clientId; }

private:
    Analytics(QString clientId, std::shared_ptr<db::Database> db, Settings settings);
    void start();
    void onRecords(const std::vector<db::Record> &records);
    QCoro::Task<void> drain();
    QCoro::Task<void> sendBatch(std::vector<db::Record> records);

    std::shared_ptr<db::Database> m_db;
    Settings m_settings;
    QString m_clientId;
    QMetaObject::Connection m_subscription;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::deque<std::vector<db::Record>> m_pending;
    QSet<QString> m_delivered;  // keys sent by an earlier batch whose deletion may still be pending
    bool m_draining = false;
    bool m_disposed = false;
};

inline const QString analyticsEventsStore = QStringLiteral("analytics-events");

} // namespace halvex
