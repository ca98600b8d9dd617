#include "providers.h"
#include "test_env.h"

#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <gtest/gtest.h>

using namespace halvex;

// The root view opens the Material window "Halvex" with the tabs EVENTS and SETTINGS,
// EVENTS first, and reports no QML errors.
TEST(RootView, ShowsTheTabLayout)
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    ProviderScope scope;
    QQmlApplicationEngine engine;
    QStringList errors;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError> &list) {
        for (const auto &e : list)
            errors << e.toString();
    });
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("providers"), QVariant::fromValue(scope.providers())}});
    engine.load(QUrl(QStringLiteral("qrc:/Halvex/screens/HalvexApp.qml")));
    ASSERT_EQ(engine.rootObjects().size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), QStringLiteral("Halvex"));

    auto *tabs = window->findChild<QQuickItem *>(QStringLiteral("tabs"));
    ASSERT_TRUE(tabs);
    EXPECT_EQ(QQmlProperty::read(tabs, QStringLiteral("count")).toInt(), 2);
    EXPECT_EQ(QQmlProperty::read(tabs, QStringLiteral("currentIndex")).toInt(), 0);
    QStringList labels;
    for (int i = 0; i < 2; ++i) {
        QObject *button = nullptr;
        QMetaObject::invokeMethod(tabs, "itemAt", Q_RETURN_ARG(QQuickItem *, *reinterpret_cast<QQuickItem **>(&button)),
                                  Q_ARG(int, i));
        ASSERT_TRUE(button);
        labels << QQmlProperty::read(button, QStringLiteral("text")).toString();
    }
    EXPECT_EQ(labels, (QStringList{QStringLiteral("EVENTS"), QStringLiteral("SETTINGS")}));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}
