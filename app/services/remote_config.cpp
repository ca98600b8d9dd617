#include "services/remote_config.h"

#include "platform/qml_values.h"

#include "platform/log.h"
#include "platform/utils.h"

#include <QFile>
#include <QNetworkAccessManager>

#ifndef HALVEX_REMOTE_CONFIG_URL
#define HALVEX_REMOTE_CONFIG_URL "https://assets.pelloralive.com/halvex/config.json"
#endif

namespace halvex {

using db::Json;

namespace {

const QString versionKey = QStringLiteral("_configVersion");

Json parseObject(const QByteArray &bytes, const char *what)
{
    Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!doc.is_object())
        throw std::runtime_error(std::string(what) + " is not a JSON object");
    return doc;
}

// The folder of the document: its address without the last path segment.
QUrl companionUrl(const QUrl &documentUrl, const QString &name)
{
    QUrl url = documentUrl;
    QString path = url.path();
    path.truncate(path.lastIndexOf(QLatin1Char('/')) + 1);
    url.setPath(path + name);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

void requireCompanionName(const QString &name)
{
    if (!isSafePathComponent(name))
        throw std::invalid_argument("Invalid configuration file name: " + name.toStdString());
}

// Coroutines take their inputs by value so that they never depend on a lambda's captures.
QCoro::Task<std::optional<QString>> fetchCompanion(QUrl documentUrl, int timeoutMs,
                                                   std::weak_ptr<QNetworkAccessManager> network, QString name)
{
    requireCompanionName(name);
    const auto nam = network.lock();
    if (!nam)
        throw std::runtime_error("Configuration is gone");
    const QNetworkRequest request = makeNetworkRequest(companionUrl(documentUrl, name), timeoutMs, true);
    const HttpAnswer answer = co_await sendRequest(*nam, request, "GET");
    co_return QString::fromUtf8(answer.body);
}

QCoro::Task<std::optional<QString>> readPackagedCompanion(QString dir, QString name)
{
    requireCompanionName(name);
    QFile companion(dir + QLatin1Char('/') + name);
    if (!companion.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot read packaged configuration file " + name.toStdString() + ": "
                                 + companion.errorString().toStdString());
    co_return QString::fromUtf8(companion.readAll());
}

QCoro::Task<std::optional<QString>> noCompanion()
{
    co_return std::nullopt;
}

} // namespace

QUrl RemoteConfig::defaultUrl()
{
    // The environment can point a run elsewhere (tests point it at loopback).
    const QString fromEnvironment = qEnvironmentVariable("HALVEX_REMOTE_CONFIG_URL");
    return QUrl(fromEnvironment.isEmpty() ? QStringLiteral(HALVEX_REMOTE_CONFIG_URL) : fromEnvironment);
}

RemoteConfig::~RemoteConfig() = default;

QVariant RemoteConfig::value(const QString &key) const
{
    const auto member = get(key);
    return member ? toVariant(*member) : QVariant();
}

QVariantMap RemoteConfig::valuesMap() const
{
    return toVariant(m_values).toMap();
}

QString RemoteConfig::originName() const
{
    switch (m_origin) {
    case Origin::fetched: return QStringLiteral("fetched");
    case Origin::cached: return QStringLiteral("cached");
    case Origin::packaged: return QStringLiteral("packaged");
    case Origin::empty: return QStringLiteral("empty");
    }
    return QStringLiteral("empty");
}

QCoro::Task<std::shared_ptr<RemoteConfig>> RemoteConfig::initialize(std::shared_ptr<db::Database> db)
{
    // Named before the await: README, Conventions.
    Options options;
    co_return co_await initialize(std::move(db), std::move(options));
}

QCoro::Task<std::shared_ptr<RemoteConfig>> RemoteConfig::initialize(std::shared_ptr<db::Database> db,
                                                                    Options options)
{
    std::shared_ptr<RemoteConfig> config(new RemoteConfig());
    co_await config->load(std::move(db), std::move(options));
    co_return config;
}

QCoro::Task<void> RemoteConfig::load(std::shared_ptr<db::Database> db, Options options)
{
    m_network = std::make_shared<QNetworkAccessManager>();
    try {
        co_await loadRemote(*db, options);
        co_return;
    } catch (const std::exception &e) {
        log::error(QString::fromUtf8(e.what()), QStringLiteral("remote_config@_load"));
    }
    loadPackaged(options);
}

QCoro::Task<void> RemoteConfig::loadRemote(db::Database &db, const Options &options)
{
    const QNetworkRequest request = makeNetworkRequest(options.url, options.timeoutMs, true);
    // The status is not looked at: the entity tag and the body decide.
    const HttpAnswer answer = co_await sendRequest(*m_network, request, "GET");

    const auto etag = answer.header("etag");
    if (!etag)
        throw std::runtime_error("Configuration answer has no ETag");
    // A quoted entity tag decodes to its text; a weak tag is no JSON and fails here.
    const Json version = Json::parse(etag->constData(), etag->constData() + etag->size());

    const db::Value stored = co_await db.get(remoteConfigStore, versionKey);
    const bool changed = !stored || *stored != version;

    Json values = Json::object();
    if (changed) {
        values = parseObject(answer.body, "Configuration");
        // A null member cannot be a record; drop it so that this start and the next agree.
        for (auto it = values.begin(); it != values.end();) {
            if (it->is_null() || it.key() == versionKey.toStdString())
                it = values.erase(it);
            else
                ++it;
        }
        co_await db.transaction([&](db::Transaction &txn) {
            for (const auto &record : txn.find(remoteConfigStore)) {
                if (record.key != versionKey && !values.contains(record.key.toStdString()))
                    txn.remove(remoteConfigStore, record.key);
            }
            txn.put(remoteConfigStore, versionKey, version);
            for (const auto &[member, value] : values.items()) {
                txn.put(remoteConfigStore, QString::fromStdString(member), value);
            }
        });
    } else {
        for (const auto &record : co_await db.find(remoteConfigStore)) {
            if (record.key != versionKey)
                values[record.key.toStdString()] = *record.value;
        }
    }

    m_values = std::move(values);
    m_changed = changed;
    m_origin = changed ? Origin::fetched : Origin::cached;
    const QUrl documentUrl = options.url;
    const int timeoutMs = options.timeoutMs;
    std::weak_ptr<QNetworkAccessManager> network = m_network;
    m_loader = [documentUrl, timeoutMs, network](const QString &name) {
        return fetchCompanion(documentUrl, timeoutMs, network, name);
    };
}

void RemoteConfig::loadPackaged(const Options &options)
{
    m_changed = false;
    const QString dir = options.packagedDir;
    try {
        QFile file(dir + QStringLiteral("/config.json"));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("Cannot read the packaged configuration: " + file.errorString().toStdString());
        m_values = parseObject(file.readAll(), "Packaged configuration");
        m_origin = Origin::packaged;
        m_loader = [dir](const QString &name) { return readPackagedCompanion(dir, name); };
    } catch (const std::exception &e) {
        log::error(QString::fromUtf8(e.what()), QStringLiteral("remote_config@_load"));
        m_values = Json::object();
        m_origin = Origin::empty;
        m_loader = [](const QString &) { return noCompanion(); };
    }
}

std::optional<Json> RemoteConfig::get(const QString &key) const
{
    const auto it = m_values.find(key.toStdString());
    if (it == m_values.end())
        return std::nullopt;
    return *it;
}

std::optional<QString> RemoteConfig::getString(const QString &key) const
{
    const auto it = m_values.find(key.toStdString());
    if (it == m_values.end())
        return std::nullopt;
    if (!it->is_string())
        throw RemoteConfigTypeError("Configuration \"" + key.toStdString() + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> RemoteConfig::getInt(const QString &key) const
{
    const auto it = m_values.find(key.toStdString());
    if (it == m_values.end())
        return std::nullopt;
    if (!it->is_number_integer())
        throw RemoteConfigTypeError("Configuration \"" + key.toStdString() + "\" is not an integer");
    return it->get<qint64>();
}

QCoro::Task<std::optional<QString>> RemoteConfig::loader(const QString &name) const
{
    if (!m_loader)
        co_return std::nullopt;
    co_return co_await m_loader(name);
}

} // namespace halvex
