// The cloud account as the views see it. The session's access token never reaches a view.

#include "sources/pellora_api_controller.h"

#include "platform/qml_values.h"

namespace halvex {

namespace {

// A sign-in that answered an error text fails with that text.
QCoro::Task<void> loginOrThrow(QCoro::Task<std::optional<QString>> login)
{
    const std::optional<QString> error = co_await std::move(login);
    if (error)
        throw CloudError(error->toStdString());
}

} // namespace

void PelloraApiController::forwardNotifications()
{
    connect(&isAuthenticated, &SignalBase::changed, this, &PelloraApiController::isAuthenticatedChanged);
    connect(&user, &SignalBase::changed, this, &PelloraApiController::userChanged);
    connect(&apiUrl, &SignalBase::changed, this, &PelloraApiController::apiUrlChanged);
    connect(&watching, &SignalBase::changed, this, &PelloraApiController::watchingEventcodesChanged);
}

QVariant PelloraApiController::userValue() const
{
    const auto &loaded = user.value();
    if (!loaded || !*loaded)
        return {};
    const User &u = **loaded;
    QVariantMap map;
    if (u.id)
        map.insert(QStringLiteral("id"), *u.id);
    if (u.name)
        map.insert(QStringLiteral("name"), *u.name);
    if (u.email)
        map.insert(QStringLiteral("email"), *u.email);
    return map;
}

PendingOperation *PelloraApiController::login(const QString &email, const QString &password)
{
    return PendingOperation::start(this, loginOrThrow(loginAsync(email, password)));
}

PendingOperation *PelloraApiController::logout()
{
    return PendingOperation::start(this, logoutAsync());
}

PendingOperation *PelloraApiController::clearAuthLocally()
{
    return PendingOperation::start(this, clearAuthLocallyAsync());
}

PendingOperation *PelloraApiController::setApiUrl(const QString &url)
{
    return PendingOperation::start(this, setApiUrlAsync(url));
}

PendingOperation *PelloraApiController::searchEvents(const QString &query, const QString &type)
{
    return PendingOperation::start(this,
                                   searchEventsAsync(query, type.isEmpty() ? std::nullopt : std::optional<QString>(type)),
                                   [](const QList<Event> &events) {
                                       QVariantList list;
                                       for (const Event &event : events)
                                           list.append(toVariant(event.toMap()));
                                       return QVariant(list);
                                   });
}

} // namespace halvex
