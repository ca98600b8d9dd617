#pragma once

// The client of the maker's cloud service: sign-in and sign-out, the session and the user,
// the cloud API's base address, the watched events and the event search. The session
// record lives in the database; its access token only in the credential store.

#include "db/database.h"
#include "models/auth_state.h"
#include "models/event.h"
#include "models/user.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkReply;

namespace halvex {

// A failed cloud call; what() is the short text shown to the operator.
class CloudError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class PelloraApiController : public QObject
{
    Q_OBJECT
    /// Whether a session with an access token exists.
    Q_PROPERTY(bool isAuthenticated READ isAuthenticatedValue NOTIFY isAuthenticatedChanged)
    /// The signed-in user {id, name, email} (members may be absent), or null.
    Q_PROPERTY(QVariant user READ userValue NOTIFY userChanged)
    /// Whether the user is being loaded.
    Q_PROPERTY(bool userLoading READ userLoading NOTIFY userChanged)
    /// The text of the last failed user load; empty otherwise.
    Q_PROPERTY(QString userError READ userError NOTIFY userChanged)
    /// The cloud API's base address; empty while loading.
    Q_PROPERTY(QString apiUrl READ currentApiUrl NOTIFY apiUrlChanged)
    /// The watched event codes, in the order they were added.
    Q_PROPERTY(QStringList watchingEventcodes READ watchingEventcodes NOTIFY watchingEventcodesChanged)
    /// The two environments the sign-in screen offers.
    Q_PROPERTY(QString productionApiUrl READ productionApiUrl CONSTANT)
    Q_PROPERTY(QString stagingApiUrl READ stagingApiUrl CONSTANT)

public:
    // --- what the views call (answers finish as PendingOperation) ------------------------

    // Signs in; fails with the cloud's own message (wrong credentials, no connection, ...).
    Q_INVOKABLE halvex::PendingOperation *login(const QString &email, const QString &password);
    // Signs out at the cloud, then locally.
    Q_INVOKABLE halvex::PendingOperation *logout();
    // Signs out without calling the cloud.
    Q_INVOKABLE halvex::PendingOperation *clearAuthLocally();
    // Switches the base address (forgets the login and the watched list).
    Q_INVOKABLE halvex::PendingOperation *setApiUrl(const QString &url);
    // The account's events as event records; type "current", "past" or empty (any).
    Q_INVOKABLE halvex::PendingOperation *searchEvents(const QString &query, const QString &type);
    // Adds the code to the watched list or removes every occurrence of it.
    Q_INVOKABLE void toggleWatchingEvent(const QString &eventcode);

    // The two environments the sign-in screen offers ("Production", "Staging").
    [[nodiscard]] static QString productionApiUrl();
    [[nodiscard]] static QString stagingApiUrl();

    // The credential-store item that holds the access token.
    static inline const QString accessTokenItem = QStringLiteral("pellora-access-token");

    static constexpr int requestTimeoutMs = 15000;

    static QCoro::Task<std::unique_ptr<PelloraApiController>> create(std::shared_ptr<db::Database> db,
                                                                     QString deviceId);
    ~PelloraApiController() override;

    // Signs in; answers an error text, or nothing on success. Never throws.
    QCoro::Task<std::optional<QString>> loginAsync(QString email, QString password);
    // Signs out at the cloud, then locally; throws when the request cannot be made.
    QCoro::Task<void> logoutAsync();
    // Signs out without calling the cloud.
    QCoro::Task<void> clearAuthLocallyAsync();
    // Stores the base address and forgets the stored login and watched list.
    QCoro::Task<void> setApiUrlAsync(QString url);
    // The account's events; throws CloudError with the operator's text.
    QCoro::Task<QList<Event>> searchEventsAsync(QString query, std::optional<QString> type = {});

    [[nodiscard]] const QStringList &watchingEventcodes() const { return watching.get(); }
    // The current base address, or empty while it is still loading.
    [[nodiscard]] QString currentApiUrl() const;
    // The session's token, when signed in.
    [[nodiscard]] std::optional<QString> accessToken() const;

    void dispose();

    Signal<std::optional<AuthState>> authState;
    Signal<bool> isAuthenticated{false};
    Resource<std::optional<User>> user;
    Resource<QString> apiUrl;
    // The watched event codes in the order they were added (read via watchingEventcodes()).
    Signal<QStringList> watching;

Q_SIGNALS:
    void isAuthenticatedChanged();
    void userChanged();
    void apiUrlChanged();
    void watchingEventcodesChanged();

private:
    // The views' accessors (pellora_api_controller_qml.cpp).
    void forwardNotifications();
    [[nodiscard]] bool isAuthenticatedValue() const { return isAuthenticated.get(); }
    [[nodiscard]] QVariant userValue() const;
    [[nodiscard]] bool userLoading() const { return user.isLoading(); }
    [[nodiscard]] QString userError() const { return user.error(); }

    PelloraApiController(std::shared_ptr<db::Database> db, QString deviceId, std::optional<AuthState> session,
                         QStringList watching, QString initialApiUrl, bool movedLegacyToken);
    QCoro::Task<std::optional<User>> fetchUser();
    QCoro::Task<QString> fetchApiUrl();
    void saveAuthState();
    QCoro::Task<void> drainAuthSaves();
    // Removes the token item; a credential store that cannot be reached is only logged.
    static QCoro::Task<void> removeStoredToken(QString origin);
    // A request to the base address followed by path; throws when there is no usable base.
    [[nodiscard]] QNetworkRequest cloudRequest(const QString &path, const QString &query = {},
                                               bool bearer = true) const;

    std::shared_ptr<db::Database> m_db;
    QString m_deviceId;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::vector<std::optional<AuthState>> m_authSaves;  // pending, in order
    bool m_savingAuth = false;
    bool m_compactAfterSave = false;
    bool m_disposed = false;
};

inline const QString authStore = QStringLiteral("auth-store");
inline const QString cloudStore = QStringLiteral("cloud-store");
inline const QString configStore = QStringLiteral("config-store");

} // namespace halvex
