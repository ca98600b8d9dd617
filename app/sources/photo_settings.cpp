#include "sources/photo_settings.h"

#include "models/size_override.h"
#include "platform/credential_store.h"
#include "platform/log.h"

#include <QDateTime>

namespace halvex {

using db::Json;

namespace {

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

PhotoSettings::PhotoSettings(std::shared_ptr<db::Database> db)
    : m_db(std::move(db))
{
}

QString PhotoSettings::externalSourceCredentialItem(const QString &eventcode)
{
    return QStringLiteral("external-source/") + eventcode;
}

QString PhotoSettings::formatCursorTime(qint64 micros)
{
    qint64 ms = micros / 1000;
    qint64 rest = micros % 1000;
    if (rest < 0) {
        rest += 1000;
        --ms;
    }
    QString text = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (rest != 0)
        text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

// Size overrides ------------------------------------------------------------------------------

namespace {

// Why a stored size-override record cannot be used, if it cannot.
std::optional<std::string> sizeOverridesFault(const Json &record)
{
    if (!record.is_object())
        return "size overrides are not a map";
    for (const auto &[from, to] : record.items())
        if (!to.is_string())
            return "size override of " + from + " is not a text";
    return std::nullopt;
}

void logSizeOverridesFailure(const QString &eventcode, const QString &reason)
{
    log::error(QStringLiteral("Failed to get size overrides for ") + eventcode + QStringLiteral(": ") + reason,
               QStringLiteral("photo_controller@getSizeOverrides"));
}

} // namespace

QCoro::Task<Json> PhotoSettings::storedSizeOverrides(QString eventcode)
{
    auto db = m_db;
    const db::Value record = co_await db->get(sizeOverridesStore, eventcode);
    if (!record)
        co_return Json::object();
    if (const std::optional<std::string> fault = sizeOverridesFault(*record)) {
        logSizeOverridesFailure(eventcode, QString::fromStdString(*fault));
        co_return Json::object();
    }
    co_return *record;
}

QCoro::Task<SizeOverrides> PhotoSettings::getSizeOverrides(QString eventcode)
{
    SizeOverrides overrides;
    try {
        const Json record = co_await storedSizeOverrides(eventcode);
        for (const auto &[from, to] : record.items())
            overrides.insert(QString::fromStdString(from), QString::fromStdString(to.get<std::string>()));
    } catch (const std::exception &e) {
        logSizeOverridesFailure(eventcode, errorText(e));
        co_return SizeOverrides{};
    }
    co_return overrides;
}

QCoro::Task<void> PhotoSettings::replaceSizeOverrides(QString eventcode, Json overrides)
{
    auto db = m_db;
    co_await db->put(sizeOverridesStore, eventcode, std::move(overrides));
}

QCoro::Task<void> PhotoSettings::setSizeOverride(QString eventcode, QString from, QString to)
{
    if (!isValidSizeFormat(from) || !isValidSizeFormat(to)) {
        log::error(QStringLiteral("Invalid size format: ") + from + QStringLiteral(" -> ") + to,
                   QStringLiteral("photo_controller@setSizeOverride"));
        co_return;
    }
    auto db = m_db;
    try {
        Json entry = Json::object();
        entry[from.toStdString()] = to.toStdString();
        co_await db->put(sizeOverridesStore, eventcode, std::move(entry), true);
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Failed to set size override: ") + errorText(e),
                   QStringLiteral("photo_controller@setSizeOverride"));
        throw;
    }
}

QCoro::Task<void> PhotoSettings::removeSizeOverride(QString eventcode, QString from)
{
    auto db = m_db;
    try {
        const SizeOverrides current = co_await getSizeOverrides(eventcode);
        // Written back in the record's own member order.
        Json remaining = Json::object();
        if (!current.isEmpty()) {
            const db::Value record = co_await db->get(sizeOverridesStore, eventcode);
            if (record && record->is_object())
                remaining = *record;
        }
        remaining.erase(from.toStdString());
        if (remaining.empty())
            co_await db->remove(sizeOverridesStore, eventcode);
        else
            co_await db->put(sizeOverridesStore, eventcode, std::move(remaining));
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Failed to remove size override: ") + errorText(e),
                   QStringLiteral("photo_controller@removeSizeOverride"));
        throw;
    }
}

QCoro::Task<void> PhotoSettings::clearSizeOverrides(QString eventcode)
{
    auto db = m_db;
    try {
        co_await db->remove(sizeOverridesStore, eventcode);
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Failed to clear size overrides: ") + errorText(e),
                   QStringLiteral("photo_controller@clearSizeOverrides"));
        throw;
    }
}

// Copy folder ---------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> PhotoSettings::getMirrorPath(QString eventcode)
{
    auto db = m_db;
    const db::Value record = co_await db->get(db::mainStore, mirrorPathKey(eventcode));
    if (!record || !record->is_string())
        co_return std::nullopt;
    co_return QString::fromStdString(record->get<std::string>());
}

QCoro::Task<void> PhotoSettings::setMirrorPath(QString eventcode, std::optional<QString> path)
{
    auto db = m_db;
    if (path)
        co_await db->put(db::mainStore, mirrorPathKey(eventcode), path->toStdString());
    else
        co_await db->remove(db::mainStore, mirrorPathKey(eventcode));
}

QCoro::Task<std::optional<QString>> PhotoSettings::getWebMirrorPath(QString eventcode)
{
    auto db = m_db;
    const db::Value record = co_await db->get(webMirrorPathsStore, eventcode);
    if (!record || !record->is_string())
        co_return std::nullopt;
    co_return QString::fromStdString(record->get<std::string>());
}

QCoro::Task<void> PhotoSettings::setWebMirrorPath(QString eventcode, QString path)
{
    auto db = m_db;
    Json record = path.toStdString();
    co_await db->put(webMirrorPathsStore, eventcode, std::move(record));
}

QCoro::Task<void> PhotoSettings::removeWebMirrorPath(QString eventcode)
{
    auto db = m_db;
    co_await db->remove(webMirrorPathsStore, eventcode);
}

// External source -----------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> PhotoSettings::externalSourcePassword(QString eventcode, Json record)
{
    const QString item = externalSourceCredentialItem(eventcode);
    std::optional<QString> unreachable;
    try {
        if (auto secret = co_await CredentialStore::instance().read(item))
            co_return secret;
    } catch (const CredentialStoreError &e) {
        unreachable = QString::fromUtf8(e.what());
    }
    // An earlier installation kept it in the record; that copy also stands in while the
    // credential store cannot be reached.
    if (record.is_object()) {
        if (const auto it = record.find("password"); it != record.end() && it->is_string())
            co_return QString::fromStdString(it->get<std::string>());
    }
    if (unreachable)
        log::error(QStringLiteral("The password of the external source of ") + eventcode
                       + QStringLiteral(" cannot be read: the credential store cannot be reached: ") + *unreachable,
                   QStringLiteral("photo_settings@externalSourcePassword"));
    co_return std::nullopt;
}

QCoro::Task<std::optional<Json>> PhotoSettings::getExternalSource(QString eventcode)
{
    auto db = m_db;
    const db::Value record = co_await db->get(externalSourcesStore, eventcode);
    if (!record || !record->is_object())
        co_return std::nullopt;
    const auto password = co_await externalSourcePassword(eventcode, *record);
    Json result = Json::object();
    result["url"] = record->contains("url") ? (*record)["url"] : Json(nullptr);
    result["password"] = password ? Json(password->toStdString()) : Json(nullptr);
    result["enabled"] = record->contains("enabled") ? (*record)["enabled"] : Json(false);
    result["since"] = record->contains("since") ? (*record)["since"] : Json(nullptr);
    co_return result;
}

QCoro::Task<void> PhotoSettings::setExternalSource(QString eventcode, bool enabled, QString password, QString url)
{
    auto db = m_db;
    // The secret goes first: a record is never left pointing at a password that was not kept.
    co_await CredentialStore::instance().write(externalSourceCredentialItem(eventcode), password);
    Json record = Json::object();
    record["url"] = url.toStdString();
    record["enabled"] = enabled;
    record["since"] = nullptr;
    co_await db->put(externalSourcesStore, eventcode, std::move(record));
}

QCoro::Task<void> PhotoSettings::removeExternalSource(QString eventcode)
{
    auto db = m_db;
    co_await db->remove(externalSourcesStore, eventcode);
    // Without its record the password is never read again, so a credential store that
    // cannot be reached must not stop the removal.
    const QString item = externalSourceCredentialItem(eventcode);
    try {
        co_await CredentialStore::instance().remove(item);
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Could not remove the external-source password of ") + eventcode + QStringLiteral(": ")
                       + QString::fromUtf8(e.what()),
                   QStringLiteral("photo_settings@removeExternalSource"));
    }
}

QCoro::Task<int> PhotoSettings::migrateExternalSourcePasswords()
{
    auto db = m_db;
    int moved = 0;
    for (const auto &record : co_await db->find(externalSourcesStore)) {
        if (!record.value->is_object() || !record.value->contains("password"))
            continue;
        const Json &password = (*record.value)["password"];
        // A newer password already in the credential store wins over the old clear text.
        if (password.is_string()
            && !(co_await CredentialStore::instance().read(externalSourceCredentialItem(record.key))))
            co_await CredentialStore::instance().write(externalSourceCredentialItem(record.key),
                                                       QString::fromStdString(password.get<std::string>()));
        Json stripped = *record.value;
        stripped.erase("password");
        co_await db->put(externalSourcesStore, record.key, std::move(stripped));
        ++moved;
    }
    if (moved > 0)
        co_await db->compact();
    co_return moved;
}

// Cloud auto-print and cursor -----------------------------------------------------------------

QCoro::Task<CloudAutoprintConfig> PhotoSettings::getCloudAutoprintConfig(QString eventcode)
{
    auto db = m_db;
    try {
        const db::Value record = co_await db->get(cloudAutoprintConfigStore, eventcode);
        co_return CloudAutoprintConfig::fromMap(record.get());
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Failed to get cloud autoprint config for ") + eventcode + QStringLiteral(": ")
                       + errorText(e),
                   QStringLiteral("photo_controller@getCloudAutoprintConfig"));
    }
    co_return CloudAutoprintConfig{};
}

QCoro::Task<void> PhotoSettings::setCloudAutoprintConfig(QString eventcode, CloudAutoprintConfig config)
{
    auto db = m_db;
    try {
        co_await db->put(cloudAutoprintConfigStore, eventcode, config.toMap());
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Failed to set cloud autoprint config: ") + errorText(e),
                   QStringLiteral("photo_controller@setCloudAutoprintConfig"));
        throw;
    }
}

QCoro::Task<Json> PhotoSettings::storedCloudAutoprintRule(QString eventcode)
{
    auto db = m_db;
    const db::Value record = co_await db->get(cloudAutoprintConfigStore, eventcode);
    co_return record && record->is_object() ? *record : CloudAutoprintConfig().toMap();
}

QCoro::Task<Json> PhotoSettings::mergeCloudAutoprintRule(QString eventcode, std::optional<QStringList> enabledTypes,
                                                         std::optional<int> additionalCopies)
{
    auto db = m_db;
    const db::Value stored = co_await db->get(cloudAutoprintConfigStore, eventcode);
    Json rule = stored && stored->is_object() ? *stored : Json::object();
    if (enabledTypes) {
        Json types = Json::array();
        for (const QString &type : *enabledTypes)
            types.push_back(type.toStdString());
        rule["enabledTypes"] = std::move(types);
    }
    if (additionalCopies)
        rule["additionalCopies"] = *additionalCopies;
    co_await db->put(cloudAutoprintConfigStore, eventcode, rule);
    co_return rule;
}

QCoro::Task<void> PhotoSettings::removeCloudAutoprintConfig(QString eventcode)
{
    auto db = m_db;
    co_await db->remove(cloudAutoprintConfigStore, eventcode);
}

QCoro::Task<void> PhotoSettings::forgetEvent(QString eventcode)
{
    auto db = m_db;
    co_await db->remove(cloudCursorStore, eventcode);
    co_await removeExternalSource(eventcode);
    co_await db->remove(sizeOverridesStore, eventcode);
    co_await db->remove(cloudAutoprintConfigStore, eventcode);
    co_await db->remove(cloudSyncModeStore, eventcode);
    co_await db->remove(cloudRetriesStore, eventcode);
    co_await db->remove(db::mainStore, mirrorPathKey(eventcode));
}

QCoro::Task<bool> PhotoSettings::eventHasQueryTimestamp(QString eventcode)
{
    auto db = m_db;
    const db::Value record = co_await db->get(cloudCursorStore, eventcode);
    co_return record && record->is_object() && record->contains("timestamp") && !(*record)["timestamp"].is_null();
}

QCoro::Task<void> PhotoSettings::eventSetQueryTimestamp(QString eventcode, QDateTime time, bool autoprintNextBatch)
{
    co_await eventSetQueryTimestampMicros(std::move(eventcode), time.toMSecsSinceEpoch() * 1000, autoprintNextBatch);
}

QCoro::Task<void> PhotoSettings::eventSetQueryTimestampMicros(QString eventcode, qint64 micros,
                                                              bool autoprintNextBatch)
{
    auto db = m_db;
    Json cursor = Json::object();
    cursor["timestamp"] = formatCursorTime(micros).toStdString();
    cursor["autoprintNextBatch"] = autoprintNextBatch;
    co_await db->put(cloudCursorStore, eventcode, std::move(cursor), true);
}

Json CloudPhotoRetry::toJson() const
{
    // The photo as the cloud lists it, so that it is read back the same way.
    Json listed = Json::object();
    listed["id"] = photo.id;
    listed["imageUrl"] = photo.imageUrl.toStdString();
    listed["thumbUrl"] = "";
    listed["file_id"] = photo.fileId.toStdString();
    listed["image_type"] = photo.imageType.toStdString();
    listed["updated_at"] = photo.updatedAt.toStdString();
    Json metadata = Json::object();
    for (auto it = photo.metadata.cbegin(); it != photo.metadata.cend(); ++it) {
        Json values = Json::array();
        for (const QString &value : it.value())
            values.push_back(value.toStdString());
        metadata[it.key().toStdString()] = std::move(values);
    }
    listed["metadata"] = std::move(metadata);
    Json record = Json::object();
    record["photo"] = std::move(listed);
    record["initial_batch"] = initialBatch;
    record["tries"] = tries;
    record["skipped_at"] = skippedAtMs;
    record["next_try"] = nextTryMs;
    return record;
}

CloudPhotoRetry CloudPhotoRetry::fromJson(const Json &json)
{
    if (!json.is_object() || !json.contains("photo"))
        throw std::invalid_argument("A cloud retry is not an object with a photo");
    const auto number = [&json](const char *key) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_number_integer())
            throw std::invalid_argument(std::string("A cloud retry has no integer \"") + key + "\"");
        return it->get<qint64>();
    };
    CloudPhotoRetry retry;
    retry.photo = CloudPhoto::fromJson(json.at("photo"));
    const auto initial = json.find("initial_batch");
    retry.initialBatch = initial != json.end() && initial->is_boolean() && initial->get<bool>();
    retry.tries = int(number("tries"));
    retry.skippedAtMs = number("skipped_at");
    retry.nextTryMs = number("next_try");
    return retry;
}

QCoro::Task<QList<CloudPhotoRetry>> PhotoSettings::getCloudRetries(QString eventcode)
{
    auto db = m_db;
    const db::Value record = co_await db->get(cloudRetriesStore, eventcode);
    QList<CloudPhotoRetry> retries;
    if (!record || !record->is_object() || !record->contains("photos") || !(*record)["photos"].is_array())
        co_return retries;
    for (const Json &entry : (*record)["photos"]) {
        try {
            retries.append(CloudPhotoRetry::fromJson(entry));
        } catch (const std::exception &e) {
            log::error(QStringLiteral("Dropped a stored cloud retry of ") + eventcode + QStringLiteral(": ") + errorText(e),
                       QStringLiteral("photo_settings@getCloudRetries"));
        }
    }
    co_return retries;
}

QCoro::Task<void> PhotoSettings::setCloudRetries(QString eventcode, QList<CloudPhotoRetry> retries)
{
    auto db = m_db;
    if (retries.isEmpty()) {
        co_await db->remove(cloudRetriesStore, eventcode);
        co_return;
    }
    Json photos = Json::array();
    for (const CloudPhotoRetry &retry : retries)
        photos.push_back(retry.toJson());
    Json record = Json::object();
    record["photos"] = std::move(photos);
    co_await db->put(cloudRetriesStore, eventcode, std::move(record));
}

} // namespace halvex
