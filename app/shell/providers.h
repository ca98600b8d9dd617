#pragma once

// The provider scope: hands the long-lived objects that start-up made to the views.
// Views read them from the scope's `providers` object, typed (for example
// `providers.printController.autoprint` in QML); the scope owns the objects for the life of
// the interface and disposes them when it ends.
//
// How a view uses a controller: it binds to the controller's properties (each a Q_PROPERTY
// with a change notification) and calls its Q_INVOKABLE operations. An operation that takes
// time answers a PendingOperation (platform/pending_operation.h):
//
//     providers.printController.refresh().then(function() { ... },
//                                               function(error) { toast.show(error) })

#include "services/analytics.h"
#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_controller.h"
#include "printing/print_controller.h"
#include "printing/print_pool_controller.h"
#include "widgets/common/database_handle.h"
#include "platform/connectivity_monitor.h"
#include "services/remote_config.h"
#include "server/web_server_controller.h"
#include "shell/startup_steps.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

namespace halvex {

// The thirteen providers, as the views read them. One not bound (in tests, or an object
// this build lacks) is null.
class Providers : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope")
    /// The application version: {version, buildNumber}.
    Q_PROPERTY(QVariant packageInfo READ packageInfo NOTIFY changed)
    /// The open database.
    Q_PROPERTY(halvex::DatabaseHandle *database READ database NOTIFY changed)
    Q_PROPERTY(halvex::Analytics *analytics READ analytics NOTIFY changed)
    /// The data folder "pellora".
    Q_PROPERTY(QString directory READ directory NOTIFY changed)
    Q_PROPERTY(halvex::RemoteConfig *remoteConfig READ remoteConfig NOTIFY changed)
    Q_PROPERTY(halvex::DevicesController *devicesController READ devicesController NOTIFY changed)
    Q_PROPERTY(halvex::EventsController *eventsController READ eventsController NOTIFY changed)
    Q_PROPERTY(halvex::PhotoController *photoController READ photoController NOTIFY changed)
    Q_PROPERTY(halvex::PrintController *printController READ printController NOTIFY changed)
    Q_PROPERTY(halvex::PrintPoolController *printPoolController READ printPoolController NOTIFY changed)
    Q_PROPERTY(halvex::PelloraApiController *pelloraApiController READ pelloraApiController NOTIFY changed)
    /// Whether the cloud service can be reached (its `status`).
    Q_PROPERTY(halvex::ConnectivityMonitor *connectivity READ connectivity NOTIFY changed)
    Q_PROPERTY(halvex::WebServerController *webServerController READ webServerController NOTIFY changed)

public:
    using QObject::QObject;

    [[nodiscard]] QVariant packageInfo() const { return m_values.value(QStringLiteral("packageInfo")); }
    [[nodiscard]] DatabaseHandle *database() const { return object<DatabaseHandle>(QStringLiteral("database")); }
    [[nodiscard]] Analytics *analytics() const { return object<Analytics>(QStringLiteral("analytics")); }
    [[nodiscard]] QString directory() const { return m_values.value(QStringLiteral("directory")).toString(); }
    [[nodiscard]] RemoteConfig *remoteConfig() const { return object<RemoteConfig>(QStringLiteral("remoteConfig")); }
    [[nodiscard]] DevicesController *devicesController() const
    {
        return object<DevicesController>(QStringLiteral("devicesController"));
    }
    [[nodiscard]] EventsController *eventsController() const
    {
        return object<EventsController>(QStringLiteral("eventsController"));
    }
    [[nodiscard]] PhotoController *photoController() const
    {
        return object<PhotoController>(QStringLiteral("photoController"));
    }
    [[nodiscard]] PrintController *printController() const
    {
        return object<PrintController>(QStringLiteral("printController"));
    }
    [[nodiscard]] PrintPoolController *printPoolController() const
    {
        return object<PrintPoolController>(QStringLiteral("printPoolController"));
    }
    [[nodiscard]] PelloraApiController *pelloraApiController() const
    {
        return object<PelloraApiController>(QStringLiteral("pelloraApiController"));
    }
    [[nodiscard]] ConnectivityMonitor *connectivity() const
    {
        return object<ConnectivityMonitor>(QStringLiteral("connectivity"));
    }
    [[nodiscard]] WebServerController *webServerController() const
    {
        return object<WebServerController>(QStringLiteral("webServerController"));
    }

    // The provider's value by name (null when unbound).
    [[nodiscard]] QVariant value(const QString &name) const { return m_values.value(name); }
    void setValue(const QString &name, QVariant value);

Q_SIGNALS:
    void changed();

private:
    template<typename T>
    [[nodiscard]] T *object(const QString &name) const
    {
        return qobject_cast<T *>(m_values.value(name).value<QObject *>());
    }

    QVariantMap m_values;
};

class ProviderScope : public QObject
{
    Q_OBJECT
    /// The providers: packageInfo, database, analytics, directory, remoteConfig,
    /// devicesController, eventsController, photoController, printController,
    /// printPoolController, pelloraApiController, connectivity, webServerController.
    Q_PROPERTY(halvex::Providers *providers READ providers CONSTANT)
public:
    // The provider names, in the scope's order.
    static const QStringList &providerNames();

    explicit ProviderScope(QObject *parent = nullptr);
    ~ProviderScope() override;

    [[nodiscard]] Providers *providers() { return &m_providers; }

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

    // Binds provider "database" to the views' face of the open database (which the scope
    // never closes).
    void bindDatabase(std::shared_ptr<db::Database> database);

    // Keeps an object alive for the life of the scope. Objects go in the reverse order of
    // own() calls, so an object made later (which may use earlier ones) dies first.
    void own(std::shared_ptr<void> object) { m_owned.push_back(std::move(object)); }

    // Runs the dispose actions (last bound first); runs once.
    void dispose();

private:
    Providers m_providers;
    std::vector<std::function<void()>> m_disposers;
    std::vector<std::shared_ptr<void>> m_owned;
    bool m_disposed = false;
};

} // namespace halvex
