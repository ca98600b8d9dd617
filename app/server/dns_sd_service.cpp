/*
 * Publishes a service through Avahi's callback interface and turns the outcome into a coroutine
 * that returns or throws. start creates a client; once the daemon runs, clientCallback calls
 * addService, which fills and commits an entry group, and groupCallback reports whether it was
 * established. The callbacks and start share the state in Private: stateChanged only wakes start,
 * which then reads the state to see what happened. After a successful start, a lost daemon leads
 * to reconnect, which builds a new client and goes through the same steps again.
 */
#include "server/dns_sd_service.h"

#include "platform/avahi_qt_poll.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/watch.h>

#include <sys/time.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace halvex {

struct DnsSdService::Private {
    // The usual way is connecting, registering, established. A daemon lost after that leads to
    // reconnecting and from there through registering again; release goes back to idle.
    enum class State { idle, connecting, registering, established, reconnecting, failed };

    DnsSdService *q = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    State state = State::idle;
    QString failure;
    QString name;
    QString type;
    quint16 port = 0;
    QStringList txt;
    // Once established, the announcement follows the daemon through its restarts.
    bool keepUp = false;

    void fail(const QString &why)
    {
        failure = why;
        state = State::failed;
        Q_EMIT q->stateChanged();
    }

    // Takes the client as a parameter because Avahi can report RUNNING from inside
    // avahi_client_new, before the client member is set. Success here only means registering;
    // groupCallback learns what comes of it.
    void addService(AvahiClient *c)
    {
        if (!group)
            group = avahi_entry_group_new(c, &Private::groupCallback, this);
        if (!group) {
            fail(QStringLiteral("avahi_entry_group_new failed: ") + avahiError(avahi_client_errno(c)));
            return;
        }
        AvahiStringList *list = nullptr;
        for (const QString &entry : txt)
            list = avahi_string_list_add(list, entry.toUtf8().constData());
        const int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                            AvahiPublishFlags(0), name.toUtf8().constData(),
                                                            type.toUtf8().constData(), nullptr, nullptr, port, list);
        avahi_string_list_free(list);
        if (rc < 0) {
            fail(QStringLiteral("adding the service failed: ") + avahiError(rc));
            return;
        }
        const int committed = avahi_entry_group_commit(group);
        if (committed < 0) {
            fail(QStringLiteral("committing the service failed: ") + avahiError(committed));
            return;
        }
        state = State::registering;
    }

    static void clientCallback(AvahiClient *c, AvahiClientState clientState, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        switch (clientState) {
        case AVAHI_CLIENT_S_RUNNING:
            if (self->state == State::connecting || self->state == State::reconnecting)
                self->addService(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (self->group)
                avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_FAILURE:
            // Only an announcement that start has seen established is kept up. While start still
            // waits, a lost daemon is a failure for it to throw.
            if (self->keepUp && avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away (a restart, say): wait for it and announce again.
                self->state = State::reconnecting;
                Q_EMIT self->q->stateChanged();
                // Not from inside the client's own callback.
                QMetaObject::invokeMethod(self->q, [self] { self->reconnect(); }, Qt::QueuedConnection);
                break;
            }
            self->fail(QStringLiteral("Avahi client failure: ") + avahiError(avahi_client_errno(c)));
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void groupCallback(AvahiEntryGroup *, AvahiEntryGroupState groupState, void *userdata)
    {
        auto *self = static_cast<Private *>(userdata);
        switch (groupState) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->state = State::established;
            Q_EMIT self->q->stateChanged();
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->fail(QStringLiteral("the service name is already taken on the network"));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail(QStringLiteral("Avahi entry group failure"));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    // A new client that waits for the daemon to appear; the service is added once it runs.
    void reconnect()
    {
        // This call was queued, and stop or a new start may have run since; both clear keepUp
        // through release.
        if (!keepUp || state != State::reconnecting)
            return;
        freeClient();
        // The state must stand before the new client exists, since its callback may run at once
        // and adds the service only while connecting or reconnecting. AVAHI_CLIENT_NO_FAIL lets
        // the creation succeed while the daemon is still away.
        state = State::reconnecting;
        int error = 0;
        client = avahi_client_new(qtAvahiPoll(), AVAHI_CLIENT_NO_FAIL, &Private::clientCallback, this, &error);
        if (!client)
            fail(QStringLiteral("cannot reach the Avahi daemon again: ") + avahiError(error));
    }

    // The group goes first: freeing the client also frees its groups, which would leave the group
    // pointer dangling. Both pointers are nulled, so a second call does nothing.
    void freeClient()
    {
        if (group) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
        if (client) {
            avahi_client_free(client);
            client = nullptr;
        }
    }

    // Ends the announcement from any state without emitting stateChanged. With keepUp cleared, a
    // reconnect that is already queued does nothing.
    void release()
    {
        keepUp = false;
        if (group) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
        if (client) {
            avahi_client_free(client);
            client = nullptr;
        }
        state = State::idle;
    }
};

DnsSdService::DnsSdService(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;
}

DnsSdService::~DnsSdService()
{
    // Avahi holds a plain pointer to Private as userdata, so its objects must be freed before d is
    // destroyed.
    d->release();
}

bool DnsSdService::isEstablished() const
{
    return d->state == Private::State::established;
}

QCoro::Task<void> DnsSdService::start(QString name, QString type, quint16 port, QStringList txt,
                                      std::chrono::milliseconds timeout)
{
    QPointer<DnsSdService> self(this);
    d->release();
    d->name = std::move(name);
    d->type = std::move(type);
    d->port = port;
    d->txt = std::move(txt);
    d->failure.clear();
    d->state = Private::State::connecting;

    int error = 0;
    // The client reports its first state from inside avahi_client_new.
    AvahiClient *client = avahi_client_new(qtAvahiPoll(), AvahiClientFlags(0), &Private::clientCallback, d.get(), &error);
    if (!client) {
        d->state = Private::State::failed;
        throw std::runtime_error(("cannot reach the Avahi daemon: " + avahiError(error)).toStdString());
    }
    d->client = client;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A callback inside avahi_client_new may already have failed, so the state is read before each
    // wait. A wait gets only the time that is left: with 10 s in all, a round that begins after 4
    // s waits at most 6 s.
    while (d->state == Private::State::connecting || d->state == Private::State::registering) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        co_await qCoro(this, &DnsSdService::stateChanged, left);
        if (!self)
            co_return;
    }
    if (d->state == Private::State::established) {
        d->keepUp = true;
        co_return;
    }
    // Picked before release, which sets the state to idle and would make every failure read as
    // timed out.
    const QString why = d->state == Private::State::failed ? d->failure : QStringLiteral("timed out");
    d->release();
    d->state = Private::State::failed;
    throw std::runtime_error(why.toStdString());
}

QCoro::Task<void> DnsSdService::stop()
{
    d->release();
    co_return;
}

} // namespace halvex
