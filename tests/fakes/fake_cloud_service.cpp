/*
 * Answers the cloud API over a local HTTP server from data a test puts in memory. Accounts,
 * events, photos and images are added through the add methods; fixed paths then go to their own
 * handlers, and the rest to a fallback that serves an image, one event or an event's photos.
 * Signing in adds a token to the set of valid ones and notes its owner. The handlers for the user,
 * the search, events and photos look the token up in that set and answer 401 without it, while
 * images need none.
 */
#include "fakes/fake_cloud_service.h"

#include <QDateTime>
#include <QRegularExpression>

namespace halvex::fakes {

namespace {

using Json = nlohmann::ordered_json;

QByteArray dump(const Json &json)
{
    return QByteArray::fromStdString(json.dump());
}

Json message(const char *text)
{
    Json j = Json::object();
    j["message"] = text;
    return j;
}

// Gives an empty string both for an absent key and for a value that is not a string, so an
// "eventcode" stored as a number never matches a code.
QString textOf(const Json &json, const char *key)
{
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

// Works to the microsecond and returns nothing for a malformed text or an impossible date such as
// month 13. For example, "1970-01-01T00:00:01.5Z" gives 1500000.
std::optional<qint64> isoToMicros(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QString stamp = m.captured(1);
    const QDateTime base(QDate::fromString(stamp.left(10), QStringLiteral("yyyy-MM-dd")),
                         QTime::fromString(stamp.mid(11), QStringLiteral("HH:mm:ss")), Qt::UTC);
    if (!base.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    if (m.captured(3) != QLatin1String("Z")) {
        const QString zone = m.captured(3);
        // The sign applies to hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
        // The offset is subtracted below, because local time is UTC plus the offset.
        offsetSeconds = (zone.mid(1, 2).toInt() * 3600 + zone.mid(4, 2).toInt() * 60) * (zone[0] == '-' ? -1 : 1);
    }
    // Padding before cutting scales the fraction to six digits: "5" becomes 500000, an absent
    // fraction becomes 0, and digits beyond the sixth are dropped, not rounded.
    const qint64 fraction = (m.captured(2) + QStringLiteral("000000")).left(6).toLongLong();
    return (base.toSecsSinceEpoch() - offsetSeconds) * 1000000 + fraction;
}

FakeCloudService::FakeCloudService(QObject *parent)
    : QObject(parent)
{
    // Routes match a whole path, so addresses with an event code or image name in them have to go
    // through the fallback.
    m_server.route("POST", QStringLiteral("/api/v5/devices/login"), [this](const HttpRequest &r) { return login(r); });
    m_server.route("POST", QStringLiteral("/api/v5/devices/logout"), [this](const HttpRequest &r) { return logout(r); });
    m_server.route("GET", QStringLiteral("/api/user/current"), [this](const HttpRequest &r) { return currentUser(r); });
    m_server.route("GET", QStringLiteral("/api/events"), [this](const HttpRequest &r) { return searchEvents(r); });
    m_server.fallback([this](const HttpRequest &r) { return eventOrPhotos(r); });
}

void FakeCloudService::addAccount(const QString &email, const QString &password, Json user)
{
    // Default ids follow the number of accounts, so the first one gets 1. An id given by the
    // caller is kept.
    if (!user.contains("id"))
        user["id"] = static_cast<int>(m_accounts.size()) + 1;
    if (!user.contains("name"))
        user["name"] = "Test Operator";
    // Overwrites an "email" in the given user, so that the current-user answer agrees with the
    // address used to sign in. Adding the same address again replaces the account.
    user["email"] = email.toStdString();
    m_accounts.insert(email, Account{password, std::move(user)});
}

void FakeCloudService::addEvent(Json event, const QString &kind)
{
    m_events.emplace_back(kind, std::move(event));
}

void FakeCloudService::addPhoto(const QString &eventcode, Json photo)
{
    // The event need not exist yet, but its photos are served only once an event with this code
    // has been added.
    m_photos[eventcode].push_back(std::move(photo));
}

QString FakeCloudService::addImage(const QString &name, const QByteArray &bytes, const QByteArray &contentType)
{
    m_images.insert(QStringLiteral("/images/") + name, {bytes, contentType});
    return baseUrl() + QStringLiteral("/images/") + name;
}

void FakeCloudService::expireSessions()
{
    // The owners and the last issued token stay, so a test can still send the old token and see it
    // refused.
    m_validTokens.clear();
}

// Returns the token only if it is still valid. The scheme is matched with its exact case and one
// space, seven characters that are then cut off.
std::optional<QString> FakeCloudService::bearer(const HttpRequest &request) const
{
    const QByteArray auth = request.header("Authorization");
    if (!auth.startsWith("Bearer "))
        return std::nullopt;
    const QString token = QString::fromUtf8(auth.mid(7));
    if (!m_validTokens.contains(token))
        return std::nullopt;
    return token;
}

HttpResponse FakeCloudService::unauthenticated()
{
    return HttpResponse::json(dump(message("Unauthenticated.")), 401);
}

HttpResponse FakeCloudService::login(const HttpRequest &request)
{
    // A prefix test lets a charset parameter follow the media type.
    if (!request.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        return HttpResponse::json(dump(message("Unsupported body")), 415);
    const QString email = request.formField(QStringLiteral("email")).value_or(QString());
    const QString password = request.formField(QStringLiteral("password")).value_or(QString());
    const auto deviceId = request.formField(QStringLiteral("device_id"));
    // Missing or empty fields answer 422 before the credentials are looked at, so 401 here means
    // that the fields were complete.
    if (email.isEmpty() || password.isEmpty() || !deviceId || deviceId->isEmpty()) {
        Json j = Json::object();
        j["error"] = "The email, password and device_id fields are required.";
        return HttpResponse::json(dump(j), 422);
    }
    const auto account = m_accounts.constFind(email);
    // An unknown address and a wrong password get the same answer.
    if (account == m_accounts.constEnd() || account->password != password) {
        Json j = Json::object();
        j["access_token"] = nullptr;
        j["message"] = wrongCredentialsMessage.toStdString();
        return HttpResponse::json(dump(j), 401);
    }
    // The counter makes each token new even when the same account and device sign in again; the
    // hash alone would repeat. Earlier tokens stay valid.
    m_lastToken = QStringLiteral("tok-%1-%2").arg(++m_tokenCounter).arg(qHash(email + *deviceId), 0, 16);
    m_validTokens.insert(m_lastToken);
    m_tokenOwner.insert(m_lastToken, email);
    Json j = Json::object();
    j["access_token"] = m_lastToken.toStdString();
    Json s = Json::array();
    for (const auto &scope : scopes)
        s.push_back(scope.toStdString());
    j["scopes"] = s;
    j["expires_at"] = expiresAt.toStdString();
    return HttpResponse::json(dump(j));
}

HttpResponse FakeCloudService::logout(const HttpRequest &request)
{
    const auto token = bearer(request);
    if (!token)
        return unauthenticated();
    m_validTokens.remove(*token);
    return HttpResponse::json(dump(message("Logged out")));
}

HttpResponse FakeCloudService::currentUser(const HttpRequest &request)
{
    const auto token = bearer(request);
    if (!token)
        return unauthenticated();
    Json j = Json::object();
    // The owner is found because login records it together with the valid token.
    j["user"] = m_accounts.value(m_tokenOwner.value(*token)).user;
    return HttpResponse::json(dump(j));
}

HttpResponse FakeCloudService::searchEvents(const HttpRequest &request)
{
    if (!bearer(request))
        return unauthenticated();
    const QString search = request.query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded);
    const QString type = request.query.queryItemValue(QStringLiteral("type"), QUrl::FullyDecoded);
    // An absent or unreadable limit becomes 0, which means no limit below.
    const int limit = request.query.queryItemValue(QStringLiteral("limit")).toInt();
    Json data = Json::array();
    for (const auto &[kind, event] : m_events) {
        // A search text looks through both kinds of event and ignores "type"; without one, the
        // kind must equal "type" exactly.
        if (!search.isEmpty()) {
            if (!textOf(event, "name").contains(search, Qt::CaseInsensitive)
                && !textOf(event, "eventcode").contains(search, Qt::CaseInsensitive))
                continue;
        } else if (kind != type) {
            continue;
        }
        // Checked before adding, so with a limit of 2 the loop ends at the third match.
        if (limit > 0 && static_cast<int>(data.size()) >= limit)
            break;
        data.push_back(event);
    }
    Json j = Json::object();
    j["data"] = data;
    Json meta = Json::object();
    meta["current_page"] = 1;
    meta["per_page"] = limit;
    // Counts the events in this answer, after the limit, not the matches that were left out.
    meta["total"] = data.size();
    j["meta"] = meta;
    return HttpResponse::json(dump(j));
}

HttpResponse FakeCloudService::eventOrPhotos(const HttpRequest &request)
{
    if (request.method == "GET") {
        // Comes before the token check, so images can be fetched without signing in.
        if (const auto image = m_images.constFind(request.path); image != m_images.constEnd())
            return HttpResponse::text(image->first, image->second);
    }
    // For "/api/events/AB12/photos" the first group is "AB12" and the second "/photos"; the second
    // is empty when the event itself is asked for.
    static const QRegularExpression eventPath(QStringLiteral("^/api/events/([^/]+)(/photos)?$"));
    const auto m = eventPath.match(request.path);
    if (request.method != "GET" || !m.hasMatch())
        return HttpResponse::json(dump(message("Not Found")), 404);
    // Paths of another shape have already got 404, with or without a token.
    if (!bearer(request))
        return unauthenticated();
    const QString code = m.captured(1);
    const Json *event = nullptr;
    // The loop runs to the end, so of several events with the same code the one added last is
    // used.
    for (const auto &entry : m_events) {
        if (textOf(entry.second, "eventcode") == code)
            event = &entry.second;
    }
    if (!event)
        return HttpResponse::json(dump(message("Event not found")), 404);

    if (m.captured(2).isEmpty()) {
        Json data = Json::object();
        data["name"] = (*event)["name"];
        data["eventcode"] = (*event)["eventcode"];
        // The key is tested first because operator[] on a const object cannot add a missing one.
        data["created_at"] = event->contains("created_at") ? (*event)["created_at"] : Json("2024-01-01T00:00:00.000000Z");
        Json j = Json::object();
        j["data"] = data;
        return HttpResponse::json(dump(j));
    }

    // filter[0] = "imagetype,oneOf,<types...>", filter[1] = "updated_at,isGreater,<time>".
    QStringList types;
    // Kept optional so that no time filter differs from a filter at time 0.
    std::optional<qint64> after;
    for (const auto &[name, value] : request.queryItems()) {
        const QStringList parts = value.split(QLatin1Char(','));
        // "imagetype,oneOf,a,b" leaves the types a and b. With no types after the operator the
        // list stays empty, which filters nothing.
        if (name == QLatin1String("filter[0]") && parts.size() >= 2 && parts[0] == QLatin1String("imagetype")
            && parts[1] == QLatin1String("oneOf"))
            types = parts.mid(2);
        if (name == QLatin1String("filter[1]") && parts.size() >= 3 && parts[0] == QLatin1String("updated_at")
            && parts[1] == QLatin1String("isGreater")) {
            // An offset's plus sign must arrive as %2B: queryItems() turns a bare "+" into a
            // space, the time no longer parses and the answer is 422.
            after = isoToMicros(parts.mid(2).join(QLatin1Char(',')));
            if (!after)
                return HttpResponse::json(dump(message("Invalid filter")), 422);
        }
    }
    Json data = Json::array();
    for (const auto &photo : m_photos[code]) {
        // A photo may carry its type under either key; "imagetype" wins unless it is empty.
        const QString type = textOf(photo, "imagetype").isEmpty() ? textOf(photo, "image_type") : textOf(photo, "imagetype");
        if (!types.isEmpty() && !types.contains(type))
            continue;
        if (after) {
            const auto updated = isoToMicros(textOf(photo, "updated_at"));
            // Strictly later: a photo updated at the very microsecond of the filter is left out,
            // and so is one without a readable "updated_at".
            if (!updated || *updated <= *after)
                continue;
        }
        data.push_back(photo);
    }
    Json j = Json::object();
    j["data"] = data;
    return HttpResponse::json(dump(j));
}

} // namespace halvex::fakes
