#pragma once

// What a view test's Qt Quick Test gives each QML engine before its files load: the app's
// QML modules (qrc:/) to import, and the test's own objects, which the test hands over.

#include <QObject>
#include <QQmlEngine>
#include <QString>

#include <functional>
#include <utility>

namespace halvex::test {

// Handed to quick_test_main_with_setup, which calls qmlEngineAvailable for each engine.
class QmlSetup : public QObject
{
    Q_OBJECT
public:
    // handOver gives each engine the test's objects (singletons or context properties).
    explicit QmlSetup(std::function<void(QQmlEngine *)> handOver)
        : m_handOver(std::move(handOver))
    {
    }

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/"));
        m_handOver(engine);
    }

private:
    std::function<void(QQmlEngine *)> m_handOver;
};

} // namespace halvex::test
