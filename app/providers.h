#pragma once

// The provider scope: hands the long-lived objects that start-up made to the views.
// Views read them by provider name from the `providers` map (for example
// `providers.printController` in QML); the scope owns the objects for the life of the
// interface and disposes them when it ends.

#include "startup/startup_steps.h"

#include <QObject>
#include <QQmlPropertyMap>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace halvex {

class ProviderScope : public QObject
{
    Q_OBJECT
    /// The providers by name: packageInfo, database, analytics, directory, remoteConfig,
    /// devicesController, eventsController, photoController, printController,
    /// printPoolController, pelloraApiController, connectivity, webServerController.
    Q_PROPERTY(QQmlPropertyMap *providers READ providers CONSTANT)
public:
    // The provider names, in the scope's order.
    static const QStringList &providerNames();

    explicit ProviderScope(QObject *parent = nullptr);
    ~ProviderScope() override;

    [[nodiscard]] QQmlPropertyMap *providers() { return &m_providers; }

    // Binds a provider to a value; dispose (optional) runs when the scope is disposed.
    void bind(const QString &name, QVariant value, std::function<void()> dispose = {});

    // Binds a provider to an object (a QObject reaches the views as itself).
    template<typename T>
    void bindObject(const QString &name, const std::shared_ptr<T> &object, std::function<void()> dispose = {})
    {
        QVariant value;
        if constexpr (std::is_base_of_v<QObject, T>)
            value = QVariant::fromValue(static_cast<QObject *>(object.get()));
        bind(name, value, std::move(dispose));
    }

    // Keeps an object alive for the life of the scope. Objects go in the reverse order of
    // own() calls, so an object made later (which may use earlier ones) dies first.
    void own(std::shared_ptr<void> object) { m_owned.push_back(std::move(object)); }

    // Runs the dispose actions (last bound first); runs once.
    void dispose();

private:
    QQmlPropertyMap m_providers;
    std::vector<std::function<void()>> m_disposers;
    std::vector<std::shared_ptr<void>> m_owned;
    bool m_disposed = false;
};

} // namespace halvex
