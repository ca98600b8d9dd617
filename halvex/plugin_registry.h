#pragma once

// The host's plug-in registry: each platform plug-in asks for a registrar under its own key
// and answers App's channels through it. A registrar keeps its plug-in objects and its
// channel handlers for as long as the registry lives; the handlers go first, so no call
// reaches a plug-in that is being destroyed.

#include "platform/method_channel.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace halvex::host {

class PluginRegistrar
{
public:
    explicit PluginRegistrar(QString key);
    ~PluginRegistrar();
    PluginRegistrar(const PluginRegistrar &) = delete;
    PluginRegistrar &operator=(const PluginRegistrar &) = delete;

    [[nodiscard]] const QString &key() const { return m_key; }

    // Answers the channel's method calls with the handler.
    void addMethodCallDelegate(const QString &channel, MethodChannel::Handler handler);
    [[nodiscard]] const QStringList &channels() const { return m_channels; }

    // Keeps a plug-in object alive with the registrar.
    void keep(std::shared_ptr<void> plugin) { m_plugins.push_back(std::move(plugin)); }

private:
    QString m_key;
    QStringList m_channels;
    std::vector<std::shared_ptr<void>> m_plugins;
};

class PluginRegistry
{
public:
    PluginRegistry() = default;
    ~PluginRegistry();
    PluginRegistry(const PluginRegistry &) = delete;
    PluginRegistry &operator=(const PluginRegistry &) = delete;

    // The registrar of a plug-in key, made on its first request.
    PluginRegistrar &registrarForPlugin(const QString &key);
    // The keys in the order they were first requested.
    [[nodiscard]] QStringList keys() const;

private:
    std::vector<std::unique_ptr<PluginRegistrar>> m_registrars;
};

} // namespace halvex::host
