#include "sources/devices_mdns.h"

#include "platform/avahi_qt_poll.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/watch.h>

#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace halvex {

QString PtrAnswer::domainName() const
{
    return instance + QLatin1Char('.') + type + QLatin1Char('.') + domain;
}

namespace {

// Where the callbacks of one lookup land. Each callback renames the object, and the waiting
// coroutine wakes on QObject's own objectNameChanged signal (no signal of our own needed).
class LookupSink : public QObject
{
public:
    QList<PtrAnswer> instances;
    QList<SrvResource> services;
    std::optional<QString> address;
    std::optional<QString> failure;
    bool finished = false;

    void arrived() { setObjectName(QString::number(++m_arrivals)); }
    // Waits for the next arrival, at most limit.
    QCoro::Task<void> next(std::chrono::milliseconds limit)
    {
        co_await qCoro(this, &QObject::objectNameChanged, limit);
    }

private:
    int m_arrivals = 0;
};

// The browser of one service type, kept open from the first run on: the daemon follows the
// network's announcements and withdrawals itself, so a run starts from what is known now
// instead of opening a browser (and asking the network anew) every few seconds, which woke
// the station several times a run even with nothing on the network.
struct ServiceTypeBrowser {
    AvahiServiceBrowser *browser = nullptr;
    // The instances present now, in the order they came, and on which interfaces each is seen.
    QList<PtrAnswer> present;
    std::map<QString, std::set<AvahiIfIndex>> seenOn;
    std::optional<QString> failure;
    // The lookups waiting for answers now.
    std::vector<LookupSink *> listeners;
};

// One connection to the Avahi daemon serves every discovery run of the process: opening one
// takes a dozen round trips on the system bus, and discovery runs every few seconds. It is
// opened again when the daemon went away; it stays open until the process ends, and so do
// its service-type browsers.
struct AvahiSession {
    AvahiClient *client = nullptr;
    std::map<QString, std::unique_ptr<ServiceTypeBrowser>> browsers;

    void dropBrowser(const QString &type)
    {
        const auto found = browsers.find(type);
        if (found == browsers.end())
            return;
        if (found->second && found->second->browser)
            avahi_service_browser_free(found->second->browser);
        browsers.erase(found);
    }
};

AvahiSession &avahiSession()
{
    static AvahiSession session;
    return session;
}

AvahiClient *sharedAvahiClient(int &error)
{
    AvahiSession &session = avahiSession();
    if (session.client && avahi_client_get_state(session.client) == AVAHI_CLIENT_FAILURE) {
        // The browsers belong to the connection: they go first.
        while (!session.browsers.empty())
            session.dropBrowser(session.browsers.begin()->first);
        avahi_client_free(session.client);
        session.client = nullptr;
    }
    if (!session.client)
        session.client = avahi_client_new(qtAvahiPoll(), AvahiClientFlags(0),
                                          [](AvahiClient *, AvahiClientState, void *) {}, nullptr, &error);
    return session.client;
}

class AvahiQueryClient final : public MdnsQueryClient
{
public:
    ~AvahiQueryClient() override { stop(); }

    void start() override
    {
        int error = 0;
        m_client = sharedAvahiClient(error);
        if (!m_client)
            throw MdnsError("mDNS client could not start: " + avahiError(error).toStdString());
    }

    // Ends the lookups still open (a run that ended while waiting), so no callback reaches
    // their sinks once they are gone; the shared connection stays.
    void stop() override
    {
        for (auto &[lookup, release] : m_open)
            release();
        m_open.clear();
        m_client = nullptr;
    }

    QCoro::Task<QList<PtrAnswer>> lookupPtr(QString serviceType, std::chrono::milliseconds window,
                                            std::chrono::milliseconds silence, bool *timedOut) override
    {
        ServiceTypeBrowser &browser = browserFor(serviceType);
        auto sink = std::make_unique<LookupSink>();
        // What the browser knows already answers at once, as a new browser's cache would.
        sink->instances = browser.present;
        browser.listeners.push_back(sink.get());
        // Also when the run is abandoned while it waits.
        struct Listening {
            QString type;
            LookupSink *sink;
            ~Listening()
            {
                const auto found = avahiSession().browsers.find(type);
                if (found != avahiSession().browsers.end())
                    std::erase(found->second->listeners, sink);
            }
        } listening{serviceType, sink.get()};
        const auto deadline = std::chrono::steady_clock::now() + window;
        auto lastAnswer = std::chrono::steady_clock::now();
        while (!sink->failure) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            if (now - lastAnswer >= silence) {
                if (timedOut)
                    *timedOut = true;
                break;
            }
            const auto wait = std::min(deadline - now, lastAnswer + silence - now);
            const auto before = sink->instances.size();
            co_await sink->next(std::max(std::chrono::milliseconds(1),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(wait)));
            if (sink->instances.size() != before)
                lastAnswer = std::chrono::steady_clock::now();
        }
        if (sink->failure) {
            // The next run opens a new browser.
            avahiSession().dropBrowser(serviceType);
            throw MdnsError(sink->failure->toStdString());
        }
        co_return sink->instances;
    }

    QCoro::Task<QList<SrvResource>> lookupSrv(PtrAnswer instance, std::chrono::milliseconds silence) override
    {
        auto sink = std::make_unique<LookupSink>();
        AvahiServiceResolver *resolver = m_client
            ? avahi_service_resolver_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, instance.instance.toUtf8().constData(),
                                         instance.type.toUtf8().constData(), instance.domain.toUtf8().constData(),
                                         AVAHI_PROTO_UNSPEC, AvahiLookupFlags(AVAHI_LOOKUP_NO_TXT | AVAHI_LOOKUP_NO_ADDRESS),
                                         &AvahiQueryClient::resolveCallback, sink.get())
            : nullptr;
        if (!resolver)
            throw MdnsError("mDNS SRV lookup failed: " + lastError().toStdString());
        keepOpen(resolver, [resolver] { avahi_service_resolver_free(resolver); });
        if (!sink->finished && !sink->failure)
            co_await sink->next(silence);
        release(resolver);
        co_return sink->services;
    }

    QCoro::Task<AddressResource> lookupAddress(QString hostName, std::chrono::milliseconds limit) override
    {
        auto sink = std::make_unique<LookupSink>();
        AvahiHostNameResolver *resolver = m_client
            ? avahi_host_name_resolver_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, hostName.toUtf8().constData(),
                                           AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiQueryClient::hostCallback,
                                           sink.get())
            : nullptr;
        if (!resolver)
            throw MdnsError("mDNS A lookup failed: " + lastError().toStdString());
        keepOpen(resolver, [resolver] { avahi_host_name_resolver_free(resolver); });
        if (!sink->address && !sink->failure)
            co_await sink->next(limit);
        release(resolver);
        if (sink->address)
            co_return AddressResource{*sink->address};
        throw MdnsError(sink->failure ? sink->failure->toStdString() : std::string("no answer in time"));
    }

private:
    QString lastError() const { return m_client ? avahiError(avahi_client_errno(m_client)) : QStringLiteral("not started"); }

    void keepOpen(const void *lookup, std::function<void()> release) { m_open.emplace(lookup, std::move(release)); }

    void release(const void *lookup)
    {
        const auto open = m_open.find(lookup);
        if (open == m_open.end())
            return;
        open->second();
        m_open.erase(open);
    }

    // The service-type browser of this client, opened on first use; throws when it can't be.
    ServiceTypeBrowser &browserFor(const QString &serviceType)
    {
        AvahiSession &session = avahiSession();
        const auto open = session.browsers.find(serviceType);
        if (open != session.browsers.end() && !open->second->failure)
            return *open->second;
        session.dropBrowser(serviceType);
        auto fresh = std::make_unique<ServiceTypeBrowser>();
        fresh->browser = m_client ? avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                              serviceType.toUtf8().constData(), "local",
                                                              AvahiLookupFlags(0), &AvahiQueryClient::browseCallback,
                                                              fresh.get())
                                  : nullptr;
        if (!fresh->browser)
            throw MdnsError("mDNS PTR lookup failed: " + lastError().toStdString());
        ServiceTypeBrowser &browser = *fresh;
        session.browsers[serviceType] = std::move(fresh);
        return browser;
    }

    static void browseCallback(AvahiServiceBrowser *avahiBrowser, AvahiIfIndex interface, AvahiProtocol,
                               AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                               AvahiLookupResultFlags, void *data)
    {
        auto *browser = static_cast<ServiceTypeBrowser *>(data);
        if (event == AVAHI_BROWSER_NEW) {
            PtrAnswer answer{QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)};
            // One instance may come on several interfaces; each counts once.
            auto &interfaces = browser->seenOn[answer.domainName()];
            const bool seen = !interfaces.empty();
            interfaces.insert(interface);
            if (seen)
                return;
            browser->present << answer;
            for (LookupSink *sink : browser->listeners) {
                const bool known = std::any_of(sink->instances.begin(), sink->instances.end(), [&](const PtrAnswer &a) {
                    return a.domainName() == answer.domainName();
                });
                if (!known) {
                    sink->instances << answer;
                    sink->arrived();
                }
            }
        } else if (event == AVAHI_BROWSER_REMOVE) {
            const QString domainName = PtrAnswer{QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)}.domainName();
            auto found = browser->seenOn.find(domainName);
            if (found == browser->seenOn.end())
                return;
            found->second.erase(interface);
            if (!found->second.empty())
                return;
            browser->seenOn.erase(found);
            browser->present.removeIf([&](const PtrAnswer &a) { return a.domainName() == domainName; });
        } else if (event == AVAHI_BROWSER_FAILURE) {
            browser->failure = QStringLiteral("mDNS PTR lookup failed: ")
                + avahiError(avahi_client_errno(avahi_service_browser_get_client(avahiBrowser)));
            for (LookupSink *sink : browser->listeners) {
                sink->failure = browser->failure;
                sink->arrived();
            }
        }
    }

    static void resolveCallback(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char *, const char *, const char *, const char *hostName, const AvahiAddress *,
                                uint16_t port, AvahiStringList *, AvahiLookupResultFlags, void *data)
    {
        auto *sink = static_cast<LookupSink *>(data);
        if (event == AVAHI_RESOLVER_FOUND)
            sink->services << SrvResource{QString::fromUtf8(hostName), int(port)};
        else
            sink->failure = QStringLiteral("mDNS SRV lookup failed");
        sink->finished = true;
        sink->arrived();
    }

    static void hostCallback(AvahiHostNameResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                             const char *, const AvahiAddress *address, AvahiLookupResultFlags, void *data)
    {
        auto *sink = static_cast<LookupSink *>(data);
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            sink->address = QString::fromLatin1(text);
        } else {
            sink->failure = QStringLiteral("no address answer");
        }
        sink->arrived();
    }

    AvahiClient *m_client = nullptr;
    // The browsers and resolvers of this client's lookups that are still open.
    std::map<const void *, std::function<void()>> m_open;
};

} // namespace

std::unique_ptr<MdnsQueryClient> makeAvahiQueryClient()
{
    return std::make_unique<AvahiQueryClient>();
}

} // namespace halvex

