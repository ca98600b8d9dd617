#include "shell/root_view_loader.h"

#include "platform/log.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace halvex {

RootViewLoader::RootViewLoader(QQmlEngine &engine, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
{
}

RootViewLoader::~RootViewLoader()
{
    destroyRoot();
    m_component.reset();
}

void RootViewLoader::load(const QUrl &url, const QVariantMap &initialProperties)
{
    m_initialProperties = initialProperties;
    m_component = std::make_unique<QQmlComponent>(&m_engine, url, QQmlComponent::Asynchronous);
    if (m_component->isLoading()) {
        connect(m_component.get(), &QQmlComponent::statusChanged, this, [this](QQmlComponent::Status status) {
            if (status != QQmlComponent::Loading)
                componentReady();
        });
        return;
    }
    // Already compiled (a second load): go on from the event loop all the same, so the
    // caller always hears back after load has answered.
    QMetaObject::invokeMethod(this, &RootViewLoader::componentReady, Qt::QueuedConnection);
}

void RootViewLoader::componentReady()
{
    if (m_component->isError()) {
        Q_EMIT failed(m_component->errors());
        return;
    }
    // Made in one go: the first tab's page, which the view's loaders make as it completes, is
    // in it when the host gets the window, before its first frame.
    m_root.reset(m_component->createWithInitialProperties(m_initialProperties));
    if (!m_root) {
        Q_EMIT failed(m_component->errors());
        return;
    }
    // The view is the loader's: nothing in the views may collect it.
    QQmlEngine::setObjectOwnership(m_root.get(), QQmlEngine::CppOwnership);
    log::debug(QStringLiteral("[ui] Interface created"));
    Q_EMIT created(m_root.get());
}

void RootViewLoader::destroyRoot()
{
    m_root.reset();
}

} // namespace halvex
