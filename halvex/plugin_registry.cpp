/*
 * Registrars are made on demand, found again by key and destroyed newest first. Each one sets
 * handlers on MethodChannel and remembers the channel names so that its destructor can replace
 * those handlers with empty ones.
 */
#include "plugin_registry.h"

namespace halvex::host {

PluginRegistrar::PluginRegistrar(QString key)
    : m_key(std::move(key))
{
}

PluginRegistrar::~PluginRegistrar()
{
    // Runs before the members are destroyed, so m_plugins still holds its objects while the
    // handlers go.
    for (const QString &channel : std::as_const(m_channels))
        MethodChannel::setMethodCallHandler(channel, {});
}

void PluginRegistrar::addMethodCallDelegate(const QString &channel, MethodChannel::Handler handler)
{
    MethodChannel::setMethodCallHandler(channel, std::move(handler));
    if (!m_channels.contains(channel))
        m_channels.append(channel);
}

PluginRegistry::~PluginRegistry()
{
    // Newest first, the reverse of registration.
    while (!m_registrars.empty())
        m_registrars.pop_back();
}

PluginRegistrar &PluginRegistry::registrarForPlugin(const QString &key)
{
    for (const auto &registrar : m_registrars)
        if (registrar->key() == key)
            return *registrar;
    // Held by pointer, so references handed out earlier survive the vector's growth.
    m_registrars.push_back(std::make_unique<PluginRegistrar>(key));
    return *m_registrars.back();
}

QStringList PluginRegistry::keys() const
{
    QStringList result;
    for (const auto &registrar : m_registrars)
        result.append(registrar->key());
    return result;
}

} // namespace halvex::host
