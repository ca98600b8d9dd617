#pragma once

// Publishes a name for this computer on the local network for App: the multicast DNS
// address record "<label>.local." for the IPv4 address App gives, through the local Avahi
// daemon. App talks to it over the channel "com.pelloralive/mdns_hostname" with "register"
// ({"hostname", "ipAddress"} → bool) and "unregister" (→ null). At most one registration
// exists at a time; each lives on its own daemon connection, and closing that connection
// withdraws the record.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace halvex::host {

class PluginRegistrar;
class HostnameRecord;

class MDNSHostnamePlugin : public QObject
{
    Q_OBJECT

public:
    static inline const QString channelName = QStringLiteral("com.pelloralive/mdns_hostname");

    // Receives every log line (already prefixed "MDNSHostname: "); standard error when empty.
    using LogSink = std::function<void(const QString &line)>;

    explicit MDNSHostnamePlugin(LogSink log = {}, QObject *parent = nullptr);
    ~MDNSHostnamePlugin() override;

    // Answers one channel call: the success value, a PlatformException for an error reply,
    // a MissingPluginException for a method it does not know.
    QVariant handle(const QString &method, const QVariant &arguments);

    // Creates the plug-in and answers the channel with it through the registrar.
    static void registerWith(PluginRegistrar &registrar, LogSink log = {});

    // The four bytes of a dotted IPv4 text: pieces between dots, empty ones dropped, each an
    // unsigned decimal 0–255; pieces that do not read are skipped. None unless exactly four.
    [[nodiscard]] static std::optional<QByteArray> addressBytes(const QString &text);

    [[nodiscard]] bool isRegistered() const { return m_record != nullptr; }

private:
    bool registerHostname(const QString &hostname, const QString &ipAddress);
    void unregisterHostname();
    void log(const QString &line) const;

    LogSink m_log;
    std::unique_ptr<HostnameRecord> m_record;
};

} // namespace halvex::host
