/*
 * Serves the host-name channel by holding one Avahi address record at a time. A call enters
 * through the delegate set up in registerWith, handle checks its arguments, and registerHostname
 * drops the old record, parses the address, then connects and publishes a new one. The result only
 * says that Avahi accepted the record; confirmation, collision or failure arrives later through
 * callbacks and is logged. Destroying the record object is what withdraws the name.
 */
#include "mdns_hostname_plugin.h"

#include "plugin_registry.h"

#include "platform/avahi_qt_poll.h"
#include "platform/method_channel.h"

#include <QVariantHash>
#include <QVariantMap>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>

#include <cstdio>

namespace halvex::host {

namespace {

// How long, in seconds, other hosts may cache the published address: 240 s is four minutes.
constexpr quint32 recordTtlSeconds = 240;

} // namespace

// One registration: its own connection to the daemon and the entry group holding the
// address record. Callbacks carry this object, so a registration that a newer one replaced
// can never act on the newer one's connection; once released it ignores whatever the
// library still reports.
class HostnameRecord
{
public:
    using Log = std::function<void(const QString &)>;

    explicit HostnameRecord(Log log)
        : m_log(std::move(log))
    {
    }

    ~HostnameRecord() { release(); }

    // Avahi holds this object's address as callback data, so it must stay where it was built.
    // Handing over the unique_ptr that owns it is fine, as the object itself does not move.
    HostnameRecord(const HostnameRecord &) = delete;
    HostnameRecord &operator=(const HostnameRecord &) = delete;

    // Opens the connection; answers 0 or the library's error code.
    int connect()
    {
        int error = AVAHI_OK;
        // With no flags set, creation fails when the daemon is not running instead of waiting for
        // it to appear. The state callback can already run inside this call, before m_client is
        // assigned, which is why onClientState uses the client it is passed.
        m_client = avahi_client_new(qtAvahiPoll(), AvahiClientFlags(0), &HostnameRecord::onClientState, this, &error);
        // A null client must never be reported as success, so a missing error code becomes a
        // general failure.
        if (!m_client)
            return error == AVAHI_OK ? AVAHI_ERR_FAILURE : error;
        return AVAHI_OK;
    }

    // Publishes the unique A record on every interface; answers 0 or the error code.
    int publish(const QByteArray &fullName, const QByteArray &address)
    {
        // Needs a successful connect first. If a later step fails the group is left in place, and
        // release frees it along with the client.
        m_group = avahi_entry_group_new(m_client, &HostnameRecord::onGroupState, this);
        if (!m_group)
            return avahi_client_errno(m_client);
        int rc = avahi_entry_group_add_record(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_UNIQUE,
                                              fullName.constData(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A,
                                              recordTtlSeconds, address.constData(), size_t(address.size()));
        // Nothing is announced until the commit. A zero result means the daemon took the request;
        // onGroupState reports whether the name was actually established.
        if (rc == AVAHI_OK)
            rc = avahi_entry_group_commit(m_group);
        return rc;
    }

    // Closes the connection, which withdraws the record.
    void release()
    {
        if (m_released)
            return;
        // Set before the client is freed, so that a callback arriving during the teardown is
        // ignored. It also makes a second call, such as the one from the destructor, do nothing.
        m_released = true;
        // A connection that never opened has nothing to withdraw, so the log line below is skipped
        // too.
        if (!m_client)
            return;
        // Freeing the client frees its entry group with it.
        avahi_client_free(m_client);
        m_client = nullptr;
        m_group = nullptr;
        m_log(QStringLiteral("MDNSHostname: Unregistered hostname"));
    }

private:
    static void onClientState(AvahiClient *client, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<HostnameRecord *>(userdata);
        if (self->m_released || state != AVAHI_CLIENT_FAILURE)
            return;
        // The daemon went away: the record is no longer answered.
        self->reportCallbackError(avahi_client_errno(client));
    }

    static void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata)
    {
        auto *self = static_cast<HostnameRecord *>(userdata);
        if (self->m_released)
            return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->m_log(QStringLiteral("MDNSHostname: Record registration confirmed"));
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host answers the name already: reported, not retried.
            self->reportCallbackError(AVAHI_ERR_COLLISION);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            // The error code is kept by the client, so it is reached through the group passed in
            // rather than through members.
            self->reportCallbackError(avahi_client_errno(avahi_entry_group_get_client(group)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void reportCallbackError(int code)
    {
        m_log(QStringLiteral("MDNSHostname: Record registration callback error: %1").arg(code));
    }

    // Called from release as well, so whatever it captures must outlive this object.
    Log m_log;
    AvahiClient *m_client = nullptr;
    AvahiEntryGroup *m_group = nullptr;
    bool m_released = false;
};

MDNSHostnamePlugin::MDNSHostnamePlugin(LogSink log, QObject *parent)
    : QObject(parent)
    , m_log(std::move(log))
{
}

// The destructor has to be defined where HostnameRecord is complete, since the unique_ptr deletes
// it. Withdrawing in the body means the plug-in's own log members are still alive for the final
// line.
MDNSHostnamePlugin::~MDNSHostnamePlugin()
{
    unregisterHostname();
}

void MDNSHostnamePlugin::log(const QString &line) const
{
    if (m_log) {
        m_log(line);
        return;
    }
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
}

QVariant MDNSHostnamePlugin::handle(const QString &method, const QVariant &arguments)
{
    if (method == QStringLiteral("register")) {
        // Both map types are accepted and brought to one form. Bad arguments throw before
        // registerHostname is reached, so an existing record survives them.
        QVariantMap map;
        if (arguments.typeId() == QMetaType::QVariantMap)
            map = arguments.toMap();
        else if (arguments.typeId() == QMetaType::QVariantHash)
            for (const auto &[key, value] : arguments.toHash().asKeyValueRange())
                map.insert(key, value);
        else
            throw PlatformException(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing hostname or ipAddress"));
        const QVariant hostname = map.value(QStringLiteral("hostname"));
        const QVariant ipAddress = map.value(QStringLiteral("ipAddress"));
        // The types are compared without conversion: a number is refused, and so is a missing key,
        // which yields an invalid variant.
        if (hostname.typeId() != QMetaType::QString || ipAddress.typeId() != QMetaType::QString)
            throw PlatformException(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing hostname or ipAddress"));
        return registerHostname(hostname.toString(), ipAddress.toString());
    }
    if (method == QStringLiteral("unregister")) {
        unregisterHostname();
        return {};
    }
    throw MissingPluginException(
        QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channelName));
}

std::optional<QByteArray> MDNSHostnamePlugin::addressBytes(const QString &text)
{
    QByteArray bytes;
    for (const QString &piece : text.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        // An optional sign, then decimal digits only; "-0" still reads as 0.
        QStringView digits(piece);
        bool negative = false;
        if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
            negative = digits.front() == QLatin1Char('-');
            digits = digits.mid(1);
        }
        if (digits.isEmpty())
            continue;
        bool allDigits = true;
        uint value = 0;
        for (QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                allDigits = false;
                break;
            }
            value = value * 10 + uint(c.unicode() - '0');
            // Stopping here keeps the value at 2559 or less, so a long run of digits cannot wrap
            // round into range.
            if (value > 255)
                break;
        }
        if (!allDigits || value > 255 || (negative && value != 0))
            continue;
        bytes.append(char(value));
    }
    if (bytes.size() != 4)
        return std::nullopt;
    return bytes;
}

bool MDNSHostnamePlugin::registerHostname(const QString &hostname, const QString &ipAddress)
{
    // Whatever comes next, the previous record goes first.
    unregisterHostname();

    // Parsed after the old record is gone, so an invalid address also leaves nothing registered.
    const std::optional<QByteArray> address = addressBytes(ipAddress);
    if (!address)
        throw PlatformException(QStringLiteral("INVALID_IP"), QStringLiteral("Invalid IPv4 address format"));

    // Capturing this is sound because the plug-in owns the record and destroys it first.
    auto record = std::make_unique<HostnameRecord>([this](const QString &line) { log(line); });
    if (const int error = record->connect(); error != AVAHI_OK) {
        log(QStringLiteral("MDNSHostname: Failed to create DNS-SD connection: %1").arg(error));
        return false;
    }

    // The trailing dot marks the name as fully qualified: "kiosk" becomes "kiosk.local.".
    const QString fullName = hostname + QStringLiteral(".local.");
    if (const int error = record->publish(fullName.toUtf8(), *address); error != AVAHI_OK) {
        log(QStringLiteral("MDNSHostname: Failed to register A record: %1").arg(error));
        record.reset();  // closes the connection, with its log line
        return false;
    }

    // Stored only after a successful commit, so isRegistered stays false after a failed attempt.
    m_record = std::move(record);
    log(QStringLiteral("MDNSHostname: Registered %1 \u2192 %2").arg(fullName, ipAddress));
    return true;
}

void MDNSHostnamePlugin::unregisterHostname()
{
    m_record.reset();
}

void MDNSHostnamePlugin::registerWith(PluginRegistrar &registrar, LogSink log)
{
    auto plugin = std::make_shared<MDNSHostnamePlugin>(std::move(log));
    // The delegate holds only a weak reference, leaving the plug-in's lifetime to the registrar's
    // keep below. Once it is gone, calls are answered as if no plug-in were there; while one runs,
    // the locked pointer keeps it alive.
    std::weak_ptr<MDNSHostnamePlugin> weak = plugin;
    registrar.addMethodCallDelegate(channelName, [weak](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        const auto self = weak.lock();
        if (!self)
            throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2")
                                             .arg(method, channelName));
        co_return self->handle(method, arguments);
    });
    registrar.keep(std::move(plugin));
}

} // namespace halvex::host
