#include "shell/providers.h"

namespace halvex {

const QStringList &ProviderScope::providerNames()
{
    static const QStringList names = {
        QStringLiteral("packageInfo"),       QStringLiteral("database"),           QStringLiteral("analytics"),
        QStringLiteral("directory"),         QStringLiteral("remoteConfig"),       QStringLiteral("devicesController"),
        QStringLiteral("eventsController"),  QStringLiteral("photoController"),    QStringLiteral("printController"),
        QStringLiteral("printPoolController"), QStringLiteral("pelloraApiController"), QStringLiteral("connectivity"),
        QStringLiteral("webServerController"),
    };
    return names;
}

ProviderScope::ProviderScope(QObject *parent)
    : QObject(parent)
{
    // Every provider exists from the start; one whose object this build lacks stays null.
    for (const QString &name : providerNames())
        m_providers.setValue(name, QVariant::fromValue<QObject *>(nullptr));
}

void Providers::setValue(const QString &name, QVariant value)
{
    m_values.insert(name, std::move(value));
    Q_EMIT changed();
}

ProviderScope::~ProviderScope()
{
    dispose();
    while (!m_owned.empty())
        m_owned.pop_back();
}

void ProviderScope::bind(const QString &name, QVariant value, std::function<void()> dispose)
{
    Q_ASSERT(providerNames().contains(name));
    m_providers.setValue(name, std::move(value));
    if (dispose)
        m_disposers.push_back(std::move(dispose));
}

void ProviderScope::bindDatabase(std::shared_ptr<db::Database> database)
{
    auto handle = std::make_shared<DatabaseHandle>(std::move(database));
    own(handle);
    bindObject(QStringLiteral("database"), handle);
}

void ProviderScope::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    for (auto it = m_disposers.rbegin(); it != m_disposers.rend(); ++it)
        (*it)();
}

} // namespace halvex
