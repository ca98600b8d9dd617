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

// One connection to the Avahi daemon serves every discovery run of the process: opening one
// takes a dozen round trips on the system bus, and discovery runs every few seconds. It is
// opened again when the daemon went away; it stays open until the process ends.
AvahiClient *sharedAvahiClient(int &error)
{
    static AvahiClient *client = nullptr;
    if (client && avahi_client_get_state(client) == AVAHI_CLIENT_FAILURE) {
        avahi_client_free(client);
        client = nullptr;
    }
    if (!client)
        client = avahi_client_new(qtAvahiPoll(), AvahiClientFlags(0), [](AvahiClient *, AvahiClientState, void *) {},
                                  nullptr, &error);
    return client;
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
        auto sink = std::make_unique<LookupSink>();
        AvahiServiceBrowser *browser = m_client
            ? avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, serviceType.toUtf8().constData(),
                                        "local", AvahiLookupFlags(0), &AvahiQueryClient::browseCallback, sink.get())
            : nullptr;
        if (!browser)
            throw MdnsError("mDNS PTR lookup failed: " + lastError().toStdString());
        keepOpen(browser, [browser] { avahi_service_browser_free(browser); });
        const auto deadline = std::chrono::steady_clock::now() + window;
        auto lastAnswer = std::chrono::steady_clock::now();
        QPointer<LookupSink> guard(sink.get());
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
        release(browser);
        if (sink->failure)
            throw MdnsError(sink->failure->toStdString());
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

    static void browseCallback(AvahiServiceBrowser *browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                               const char *name, const char *type, const char *domain, AvahiLookupResultFlags, void *data)
    {
        auto *sink = static_cast<LookupSink *>(data);
        if (event == AVAHI_BROWSER_NEW) {
            PtrAnswer answer{QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)};
            // One instance may come on several interfaces; each counts once.
            const bool seen = std::any_of(sink->instances.begin(), sink->instances.end(), [&](const PtrAnswer &a) {
                return a.domainName() == answer.domainName();
            });
            if (!seen)
                sink->instances << answer;
        } else if (event == AVAHI_BROWSER_FAILURE) {
            sink->failure = QStringLiteral("mDNS PTR lookup failed: ")
                + avahiError(avahi_client_errno(avahi_service_browser_get_client(browser)));
        } else {
            return;
        }
        sink->arrived();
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

