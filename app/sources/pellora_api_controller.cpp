#include "sources/pellora_api_controller.h"

#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/utils.h"

#include <QNetworkAccessManager>
#include <QPointer>

#ifndef HALVEX_CLOUD_PRODUCTION_URL
#define HALVEX_CLOUD_PRODUCTION_URL "https://api.pelloralive.com"
#endif
#ifndef HALVEX_CLOUD_STAGING_URL
#define HALVEX_CLOUD_STAGING_URL "https://staging-api.pelloralive.com"
#endif

namespace halvex {

using db::Json;

namespace {

const QString currentKey = QStringLiteral("current");
const QString watchingKey = QStringLiteral("watching");
const QString apiUrlKey = QStringLiteral("apiUrl");

Json parseJson(const QByteArray &body)
{
    return Json::parse(body.constData(), body.constData() + body.size());
}

QByteArray formField(const char *name, const QString &value)
{
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
}

Json eventcodesJson(const QStringList &codes)
{
    Json list = Json::array();
    for (const auto &c : codes)
        list.push_back(c.toStdString());
    Json record = Json::object();
    record["eventcodes"] = std::move(list);
    return record;
}

QCoro::Task<void> putWatching(std::shared_ptr<db::Database> db, Json record)
{
    co_await db->put(cloudStore, watchingKey, std::move(record));
}

void detach(QCoro::Task<void> &&task, QObject *context)
{
    QCoro::connect(std::move(task), context, []() {});
}

} // namespace

QString PelloraApiController::productionApiUrl()
{
    // The environment can point a run elsewhere (tests point it at loopback).
    const QString fromEnvironment = qEnvironmentVariable("HALVEX_CLOUD_URL");
    return fromEnvironment.isEmpty() ? QStringLiteral(HALVEX_CLOUD_PRODUCTION_URL) : fromEnvironment;
}

QString PelloraApiController::stagingApiUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("HALVEX_CLOUD_STAGING_URL");
    return fromEnvironment.isEmpty() ? QStringLiteral(HALVEX_CLOUD_STAGING_URL) : fromEnvironment;
}

PelloraApiController::PelloraApiController(std::shared_ptr<db::Database> db, QString deviceId,
                                           std::optional<AuthState> session, QStringList watchingCodes,
                                           QString initialApiUrl, bool movedLegacyToken)
    : authState(std::move(session))
    , user([this]() { return fetchUser(); })
    , apiUrl([this]() { return fetchApiUrl(); })
    , watching(std::move(watchingCodes))
    , m_db(std::move(db))
    , m_deviceId(std::move(deviceId))
    , m_network(std::make_unique<QNetworkAccessManager>())
    , m_compactAfterSave(movedLegacyToken)
{
    isAuthenticated.set(authState.get() && authState.get()->accessToken.has_value());
    onChange(authState, this, [this]() {
        isAuthenticated.set(authState.get() && authState.get()->accessToken.has_value());
        user.start();
    });
    apiUrl.setValue(std::move(initialApiUrl));
    user.start();
    writeBack(authState, this, [this](const std::optional<AuthState> &) { saveAuthState(); });
    forwardNotifications();
    writeBack(watching, this, [this](const QStringList &codes) {
        detach(putWatching(m_db, eventcodesJson(codes)), this);
    });
}

PelloraApiController::~PelloraApiController() = default;

QCoro::Task<std::unique_ptr<PelloraApiController>> PelloraApiController::create(std::shared_ptr<db::Database> db,
                                                                                QString deviceId)
{
    std::optional<AuthState> session;
    bool legacyToken = false;
    if (const db::Value record = co_await db->get(authStore, currentKey)) {
        if (!record->is_object())
            throw std::invalid_argument("Stored session is not an object");
        session = AuthState::fromJson(*record);
        legacyToken = session->accessToken.has_value();
        try {
            if (auto token = co_await CredentialStore::instance().read(accessTokenItem))
                session->accessToken = *token;
        } catch (const std::exception &e) {
            log::error(QStringLiteral("Cannot read the access token: ") + QString::fromUtf8(e.what()),
                       QStringLiteral("pellora_api_controller@create"));
        }
    }

    QStringList codes;
    if (const db::Value record = co_await db->get(cloudStore, watchingKey)) {
        if (record->is_object() && record->contains("eventcodes")) {
            const Json &list = (*record)["eventcodes"];
            if (!list.is_array())
                throw std::invalid_argument("Stored watched events are not a list");
            for (const auto &code : list) {
                if (!code.is_string())
                    throw std::invalid_argument("Stored watched event is not a text");
                codes << QString::fromStdString(code.get<std::string>());
            }
        }
    }

    // The base address is read here so that it is known as soon as the controller exists.
    QString baseUrl = productionApiUrl();
    if (const db::Value stored = co_await db->get(configStore, apiUrlKey); stored && stored->is_string())
        baseUrl = QString::fromStdString(stored->get<std::string>());

    // A token an earlier installation kept in the record moves to the credential store with
    // the save that creation starts; the file is compacted after it so the clear text leaves it.
    std::unique_ptr<PelloraApiController> controller(new PelloraApiController(
        std::move(db), std::move(deviceId), std::move(session), std::move(codes), std::move(baseUrl), legacyToken));
    co_return controller;
}

void PelloraApiController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    QObject::disconnect(&authState, nullptr, this, nullptr);
    QObject::disconnect(&watching, nullptr, this, nullptr);
}

QString PelloraApiController::currentApiUrl() const
{
    return apiUrl.value().value_or(QString());
}

std::optional<QString> PelloraApiController::accessToken() const
{
    if (!authState.get())
        return std::nullopt;
    return authState.get()->accessToken;
}

// Saves run one after another in the order the session changed, so that a slow
// credential-store write never lets an older session overwrite a newer one.
void PelloraApiController::saveAuthState()
{
    m_authSaves.push_back(authState.get());
    if (!m_savingAuth)
        detach(drainAuthSaves(), this);
}

QCoro::Task<void> PelloraApiController::drainAuthSaves()
{
    QPointer<PelloraApiController> self(this);
    m_savingAuth = true;
    auto db = m_db;
    while (self && !m_authSaves.empty()) {
        const std::optional<AuthState> state = m_authSaves.front();
        m_authSaves.erase(m_authSaves.begin());
        const bool compact = std::exchange(m_compactAfterSave, false);
        try {
            if (state) {
                // A session without a token (its item could not be read) leaves the item alone.
                if (state->accessToken)
                    co_await CredentialStore::instance().write(accessTokenItem, *state->accessToken);
                co_await db->put(authStore, currentKey, state->toStoredJson());
            } else {
                co_await db->remove(authStore, currentKey);
                co_await CredentialStore::instance().remove(accessTokenItem);
            }
            if (compact)
                co_await db->compact();
        } catch (const std::exception &e) {
            log::error(QStringLiteral("Failed to save the cloud session: ") + QString::fromUtf8(e.what()),
                       QStringLiteral("pellora_api_controller@_authStateDbSaver"));
        }
    }
    if (self)
        m_savingAuth = false;
}

QNetworkRequest PelloraApiController::cloudRequest(const QString &path, const QString &query, bool bearer) const
{
    const QString base = currentApiUrl();
    if (base.isEmpty())
        throw CloudError("No cloud address");
    QUrl url(base + path);
    if (!query.isEmpty())
        url.setQuery(query);
    QNetworkRequest request = makeNetworkRequest(url, requestTimeoutMs, true);
    if (const auto token = accessToken(); token && bearer)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    return request;
}

QCoro::Task<std::optional<QString>> PelloraApiController::loginAsync(QString email, QString password)
{
    QPointer<PelloraApiController> self(this);
    try {
        QNetworkRequest request = cloudRequest(QStringLiteral("/api/v5/devices/login"), {}, false);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        const QByteArray body = formField("email", email) + '&' + formField("password", password) + '&'
            + formField("name", QStringLiteral("Halvex")) + '&' + formField("device_id", m_deviceId);
        const HttpAnswer answer = co_await sendRequest(*m_network, request, "POST", body);
        if (!self)
            co_return QStringLiteral("Cancelled");
        const Json json = parseJson(answer.body);
        if (!json.is_object())
            co_return QStringLiteral("Unknown error occured");
        const auto token = json.find("access_token");
        if (token == json.end() || token->is_null()) {
            for (const char *key : {"message", "error"}) {
                if (const auto it = json.find(key); it != json.end()) {
                    if (!it->is_string())
                        throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
                    co_return QString::fromStdString(it->get<std::string>());
                }
            }
            co_return QStringLiteral("Unknown error occured");
        }
        authState.set(AuthState::fromJson(json));
        co_return std::nullopt;
    } catch (const std::exception &e) {
        co_return QString::fromUtf8(e.what());
    }
}

QCoro::Task<void> PelloraApiController::logoutAsync()
{
    QPointer<PelloraApiController> self(this);
    if (!authState.get())
        co_return;
    QNetworkRequest request = cloudRequest(QStringLiteral("/api/v5/devices/logout"));
    // The answer's status is not read; only a missing answer keeps the session.
    co_await sendRequest(*m_network, request, "POST", QByteArray());
    if (!self)
        co_return;
    co_await clearAuthLocallyAsync();
}

QCoro::Task<void> PelloraApiController::clearAuthLocallyAsync()
{
    QPointer<PelloraApiController> self(this);
    authState.set(std::nullopt);
    watching.set({});
    auto db = m_db;
    co_await db->drop(cloudStore);
    co_await db->drop(authStore);
    co_await removeStoredToken(QStringLiteral("pellora_api_controller@clearAuthLocally"));
}

QCoro::Task<void> PelloraApiController::removeStoredToken(QString origin)
{
    // The session is over in memory and in the database: an unreachable credential store is
    // logged, not reported as a failed sign-out.
    try {
        co_await CredentialStore::instance().remove(accessTokenItem);
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Could not remove the cloud token from the credential store: ")
                       + QString::fromUtf8(e.what()),
                   origin);
    }
}

QCoro::Task<void> PelloraApiController::setApiUrlAsync(QString url)
{
    QPointer<PelloraApiController> self(this);
    auto db = m_db;
    co_await db->put(configStore, apiUrlKey, url.toStdString());
    if (!self)
        co_return;
    co_await apiUrl.refresh();
    co_await db->drop(cloudStore);
    co_await db->drop(authStore);
    co_await removeStoredToken(QStringLiteral("pellora_api_controller@setApiUrl"));
}

QCoro::Task<QString> PelloraApiController::fetchApiUrl()
{
    auto db = m_db;
    if (const db::Value stored = co_await db->get(configStore, apiUrlKey); stored && stored->is_string())
        co_return QString::fromStdString(stored->get<std::string>());
    co_return productionApiUrl();
}

QCoro::Task<std::optional<User>> PelloraApiController::fetchUser()
{
    if (!accessToken())
        co_return std::nullopt;
    const QNetworkRequest request = cloudRequest(QStringLiteral("/api/user/current"));
    const HttpAnswer answer = co_await sendRequest(*m_network, request, "GET");
    const Json json = parseJson(answer.body);
    if (!json.is_object() || !json.contains("user") || !json["user"].is_object())
        throw CloudError("No user in the answer");
    co_return User::fromJson(json["user"]);
}

QCoro::Task<QList<Event>> PelloraApiController::searchEventsAsync(QString query, std::optional<QString> type)
{
    if (!authState.get())
        co_return {};
    // Every value fully percent-encoded: the cloud reads "+" in a query as a space.
    const QByteArray params = (query.isEmpty() ? formField("type", type.value_or(QStringLiteral("current")))
                                               : formField("search", query))
        + '&' + formField("page", QStringLiteral("1")) + '&' + formField("limit", QStringLiteral("6"));

    HttpAnswer answer;
    try {
        const QNetworkRequest request = cloudRequest(QStringLiteral("/api/events"), QString::fromLatin1(params));
        answer = co_await sendRequest(*m_network, request, "GET");
    } catch (const NetworkFailure &) {
        throw CloudError("No internet connection");
    }
    if (answer.status == 401)
        throw CloudError("Session expired. Please log in again.");
    if (answer.status != 200)
        throw CloudError("Server error (" + std::to_string(answer.status) + ")");

    Json json;
    try {
        json = parseJson(answer.body);
    } catch (const Json::exception &) {
        throw CloudError("Invalid response from server");
    }
    if (!json.is_object() || !json.contains("data"))
        throw CloudError("Invalid response from server");
    const Json &data = json["data"];
    if (!data.is_array())
        throw CloudError("Failed to load events");
    QList<Event> events;
    try {
        for (const auto &item : data)
            events << Event::fromCloudMap(item);
    } catch (const std::exception &) {
        throw CloudError("Failed to load events");
    }
    co_return events;
}

void PelloraApiController::toggleWatchingEvent(const QString &eventcode)
{
    QStringList codes = watching.get();
    if (codes.contains(eventcode))
        codes.removeAll(eventcode);
    else
        codes << eventcode;
    watching.set(std::move(codes));
}

} // namespace halvex
