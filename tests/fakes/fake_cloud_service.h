#pragma once

// A local stand-in for the maker's cloud service: sign-in and sign-out, the current user,
// the event search, one event and an event's photos, with bearer-token checks, plus
// image files for the photos' "imageUrl".

#include "fakes/fake_http_server.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <nlohmann/json.hpp>

#include <map>
#include <vector>

namespace halvex::fakes {

class FakeCloudService : public QObject
{
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    // The service's own answer to a wrong e-mail address or password.
    static inline const QString wrongCredentialsMessage =
        QStringLiteral("These credentials do not match our records.");

    explicit FakeCloudService(QObject *parent = nullptr);

    [[nodiscard]] FakeHttpServer &server() { return m_server; }
    [[nodiscard]] QString baseUrl() const { return m_server.baseUrl(); }

    void addAccount(const QString &email, const QString &password, Json user = Json::object());
    // An event as the search lists it: "eventcode", "name", "photos_count", "end_date",
    // "created_at"; kind "current" or "past" decides which type search lists it.
    void addEvent(Json event, const QString &kind = QStringLiteral("current"));
    // A photo of an event: "id", "imageUrl", "thumbUrl", "file_id", "imagetype", "updated_at", "metadata".
    void addPhoto(const QString &eventcode, Json photo);
    // An image served at "/images/<name>"; answers its address.
    QString addImage(const QString &name, const QByteArray &bytes, const QByteArray &contentType);

    // Every issued token stops being valid (answers 401 from then on).
    void expireSessions();
    [[nodiscard]] QString lastIssuedToken() const { return m_lastToken; }
    [[nodiscard]] bool isValidToken(const QString &token) const { return m_validTokens.contains(token); }
    // The answer "expires_at" of a successful sign-in.
    QString expiresAt = QStringLiteral("2030-01-01T00:00:00.000000Z");
    QList<QString> scopes = {QStringLiteral("devices"), QStringLiteral("events")};

private:
    HttpResponse login(const HttpRequest &request);
    HttpResponse logout(const HttpRequest &request);
    HttpResponse currentUser(const HttpRequest &request);
    HttpResponse searchEvents(const HttpRequest &request);
    HttpResponse eventOrPhotos(const HttpRequest &request);
    std::optional<QString> bearer(const HttpRequest &request) const;
    static HttpResponse unauthenticated();

    struct Account {
        QString password;
        Json user;
    };

    FakeHttpServer m_server;
    QHash<QString, Account> m_accounts;
    QHash<QString, QString> m_tokenOwner;
    QSet<QString> m_validTokens;
    QString m_lastToken;
    int m_tokenCounter = 0;
    std::vector<std::pair<QString, Json>> m_events;  // kind, event
    std::map<QString, std::vector<Json>> m_photos;
    QHash<QString, QPair<QByteArray, QByteArray>> m_images;
};

// Microseconds since the epoch of an ISO-8601 UTC time ("...Z" or "+hh:mm"), or nothing.
std::optional<qint64> isoToMicros(const QString &text);

} // namespace halvex::fakes
