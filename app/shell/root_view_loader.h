#pragma once

// Builds the root view without holding the event loop while its files are read: the view's
// QML and every type it names (the screens, the widgets, the style's controls) are loaded and
// compiled on the QML engine's loader thread, so whatever runs from the start (the web server
// and its printers above all) keeps answering meanwhile. The view's objects are then made at
// once, whole, as a synchronous load makes them.

#include <QList>
#include <QObject>
#include <QQmlError>
#include <QUrl>
#include <QVariantMap>

#include <memory>

class QQmlComponent;
class QQmlEngine;

namespace halvex {

class RootViewLoader : public QObject
{
    Q_OBJECT

public:
    explicit RootViewLoader(QQmlEngine &engine, QObject *parent = nullptr);
    ~RootViewLoader() override;

    // Begins loading the view at url with its initial (required) properties; answers at
    // once. created or failed follows, once, from the event loop.
    void load(const QUrl &url, const QVariantMap &initialProperties);

    // The view, once created; owned by the loader (it goes before the engine does).
    [[nodiscard]] QObject *root() const { return m_root.get(); }

    // Ends the view now, before the engine it was made with ends.
    void destroyRoot();

Q_SIGNALS:
    void created(QObject *root);
    void failed(const QList<QQmlError> &errors);

private:
    void componentReady();

    QQmlEngine &m_engine;
    std::unique_ptr<QQmlComponent> m_component;
    std::unique_ptr<QObject> m_root;
    QVariantMap m_initialProperties;
};

} // namespace halvex
