#include "services/analytics.h"

#include "platform/log.h"
#include "platform/utils.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrlQuery>

#ifndef HALVEX_GA_MEASUREMENT_ID
#define HALVEX_GA_MEASUREMENT_ID "G-K3VN8QZ2WD"
#endif
#ifndef HALVEX_GA_API_SECRET
#define HALVEX_GA_API_SECRET "qV7mR2_xTb9LpWz4sKc0Ne"
#endif

namespace halvex {

using db::Json;

QString Analytics::defaultMeasurementId()
{
    return QStringLiteral(HALVEX_GA_MEASUREMENT_ID);
}

QString Analytics::defaultApiSecret()
{
    return QStringLiteral(HALVEX_GA_API_SECRET);
}

Analytics::Analytics(QString clientId, std::shared_ptr<db::Database> db, Settings settings)
    : m_db(std::move(db))
    , m_settings(std::move(settings))
    , m_clientId(std::move(clientId))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
}

Analytics::~Analytics()
{
    dispose();
}

QCoro::Task<std::shared_ptr<Analytics>> Analytics::create(QString clientId, std::shared_ptr<db::Database> db)
{
    // Named before the await: README, Conventions.
    Settings settings;
    co_return co_await create(std::move(clientId), std::move(db), std::move(settings));
}

QCoro::Task<std::shared_ptr<Analytics>> Analytics::create(QString clientId, std::shared_ptr<db::Database> db,
                                                          Settings settings)
{
    std::shared_ptr<Analytics> analytics(new Analytics(std::move(clientId), std::move(db), std::move(settings)));
    analytics->start();
    co_return analytics;
}

void Analytics::start()
{
    m_subscription = m_db->listen(analyticsEventsStore, this,
                                  [this](const std::vector<db::Record> &records) { onRecords(records); });
}

void Analytics::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    QObject::disconnect(m_subscription);
    m_pending.clear();
}

void Analytics::logEvent(const Json &params)
{
    Json event = Json::object();
    event["name"] = "photo_printed";
    Json p = params.is_object() ? params : Json::object();
    p["engagement_time_msec"] = 1;  // replaces a given value in its place
    event["params"] = std::move(p);
    QCoro::connect(m_db->add(analyticsEventsStore, std::move(event)), this, [](const QString &) {});
}

void Analytics::onRecords(const std::vector<db::Record> &records)
{
    if (m_disposed)
        return;
    m_pending.push_back(records);
    if (!m_draining)
        QCoro::connect(drain(), this, []() {});
}

// Batches run one at a time, in the order the lists arrived.
QCoro::Task<void> Analytics::drain()
{
    QPointer<Analytics> self(this);
    m_draining = true;
    while (self && !m_disposed && !m_pending.empty()) {
        std::vector<db::Record> records = std::move(m_pending.front());
        m_pending.pop_front();
        co_await sendBatch(std::move(records));
    }
    if (self)
        m_draining = false;
}

QCoro::Task<void> Analytics::sendBatch(std::vector<db::Record> records)
{
    QPointer<Analytics> self(this);
    // A list that arrives while the previous batch was being sent can still hold what that
    // batch delivered; send each event once.
    QSet<QString> listed;
    std::vector<db::Record> batch;
    for (auto &r : records) {
        listed.insert(r.key);
        if (!m_delivered.contains(r.key))
            batch.push_back(std::move(r));
    }
    // Keys no longer listed are gone from the store for good (generated keys never recur).
    for (auto it = m_delivered.begin(); it != m_delivered.end();) {
        if (!listed.contains(*it))
            it = m_delivered.erase(it);
        else
            ++it;
    }

    Json events = Json::array();
    for (const auto &r : batch)
        events.push_back(*r.value);
    Json body = Json::object();
    body["client_id"] = m_clientId.toStdString();
    body["events"] = std::move(events);

    try {
        QNetworkRequest request = makeNetworkRequest(m_settings.endpoint, m_settings.timeoutMs, true);
        QUrl url = m_settings.endpoint;
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("measurement_id"), m_settings.measurementId);
        query.addQueryItem(QStringLiteral("api_secret"), m_settings.apiSecret);
        url.setQuery(query);
        request.setUrl(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json; charset=utf-8"));
        // Any HTTP answer counts as delivered; only a missing answer keeps the events queued.
        co_await sendRequest(*m_network, request, "POST", QByteArray::fromStdString(body.dump()));
    } catch (const std::exception &) {
        // Swallowed on purpose (and never logged: the address carries the API secret); the
        // events stay queued for the next batch.
        co_return;
    }
    if (!self || batch.empty())
        co_return;
    for (const auto &r : batch)
        m_delivered.insert(r.key);
    try {
        co_await m_db->transaction([&batch](db::Transaction &txn) {
            for (const auto &r : batch)
                txn.remove(analyticsEventsStore, r.key);
        });
    } catch (const std::exception &) {
        if (self) {
            for (const auto &r : batch)
                m_delivered.remove(r.key);
        }
    }
}

} // namespace halvex
