#include "platform/log.h"
#include "shell/providers.h"
#include "shell/startup.h"
#include "test_env.h"
#include "shell/root_view_loader.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <gtest/gtest.h>

using namespace halvex;

namespace {

// The item named `name` in the visual tree under `item` (the tab pages are a Repeater's,
// which QObject::findChild does not reach).
QQuickItem *findItem(QQuickItem *item, const char *name)
{
    if (item->objectName() == QLatin1String(name))
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findItem(child, name))
            return found;
    return nullptr;
}

} // namespace

// The root view opens the Material window "Halvex" with the tabs EVENTS and SETTINGS,
// EVENTS first, and reports no QML errors, on either tab.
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

    // The EVENTS tab holds the events table at the view's full height (it pages itself);
    // the settings page holds the print-pool and kiosk cards.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    auto *events = findItem(window->contentItem(), "eventsScreen");
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->isVisible());
    EXPECT_GT(events->height(), window->height() / 2);
    // SETTINGS is built when it is first shown.
    EXPECT_FALSE(findItem(window->contentItem(), "kioskSettingsCard"));
    QQmlProperty::write(tabs, QStringLiteral("currentIndex"), 1);
    EXPECT_TRUE(test::waitUntil([&] { return findItem(window->contentItem(), "kioskSettingsCard") != nullptr; }));
    EXPECT_TRUE(findItem(window->contentItem(), "poolStatusWidget"));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}

// The crash-log handler writes the errors the engine catches (here a TypeError in a binding
// and an exception thrown from a timer's handler) to crash logs and to nothing else; a
// diagnostic of a QML type (an image that cannot be opened) is no crash and goes to the log.
TEST(RootView, CrashLogsHoldTheEngineErrorsOnly)
{
    const QString dir = test::freshDir(QStringLiteral("crash-logs"));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir);
    static QStringList printed;
    printed.clear();
    const QtMessageHandler previousHandler = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &message) { printed << message; });
    log::ScopedLogCapture log;
    {
        QQmlEngine engine;
        installCrashLogHandler(engine);
        QQmlComponent component(&engine);
        component.setData(R"(
import QtQuick
Item {
    property var nothing
    property int size: nothing.size
    Image { source: "file:///nonexistent/picture.png" }
    Timer { interval: 50; running: true; onTriggered: { throw new Error("kaboom in a handler") } }
}
)", QUrl(QStringLiteral("file:///views/Broken.qml")));
        std::unique_ptr<QObject> root(component.create());
        ASSERT_TRUE(root) << component.errorString().toStdString();
        test::waitUntil([&] { return QDir(dir).entryList({QStringLiteral("crash-log-*.txt")}).size() >= 2; },
                        std::chrono::seconds(5));
        test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    qInstallMessageHandler(previousHandler);
    QDir::setCurrent(previous);

    QStringList logged;
    for (const QString &name : QDir(dir).entryList({QStringLiteral("crash-log-*.txt")}, QDir::Files, QDir::Name)) {
        QFile f(dir + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        logged << QString::fromUtf8(f.readAll());
    }
    EXPECT_EQ(logged, (QStringList{QStringLiteral("file:///views/Broken.qml:5: TypeError: Cannot read property 'size' of undefined"),
                                   QStringLiteral("file:///views/Broken.qml:7: Error: kaboom in a handler")}));
    for (const QString &line : std::as_const(printed)) {
        EXPECT_FALSE(line.contains(QStringLiteral("TypeError")) || line.contains(QStringLiteral("kaboom")))
            << "reached the default output: " << line.toStdString();
    }
    EXPECT_TRUE(log.text().contains(QRegularExpression(QStringLiteral(
        R"(\[qml\] file:///views/Broken\.qml:6:5: QML \w*Image: Cannot open: file:///nonexistent/picture\.png)"))))
        << log.text().toStdString();
}

// The root view is loaded while the event loop keeps turning: load answers at once, timers
// fire while its files are read and compiled, and the window arrives complete (shown, its
// tabs and the EVENTS page in it, the providers set), as a synchronous load makes it.
TEST(RootView, IsLoadedWhileTheEventLoopTurns)
{
    ProviderScope scope;
    QQmlApplicationEngine engine;
    QStringList errors;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError> &list) {
        for (const auto &e : list)
            errors << e.toString();
    });
    engine.addImportPath(QStringLiteral("qrc:/"));
    RootViewLoader loader(engine);
    int turns = 0;
    int turnsWhenCreated = -1;
    bool completeWhenCreated = false;
    QObject::connect(&loader, &RootViewLoader::created, [&](QObject *root) {
        turnsWhenCreated = turns;
        auto *window = qobject_cast<QQuickWindow *>(root);
        completeWhenCreated = window && window->isVisible() && window->findChild<QQuickItem *>(QStringLiteral("tabs"))
                              && findItem(window->contentItem(), "eventsScreen");
    });
    bool failed = false;
    QObject::connect(&loader, &RootViewLoader::failed, [&] { failed = true; });
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] { ++turns; });
    probe.start();

    loader.load(QUrl(QStringLiteral("qrc:/Halvex/screens/HalvexApp.qml")),
                {{QStringLiteral("providers"), QVariant::fromValue(scope.providers())}});
    EXPECT_EQ(loader.root(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return loader.root() != nullptr || failed; }, std::chrono::seconds(30)));
    ASSERT_FALSE(failed) << errors.join(QLatin1Char('\n')).toStdString();
    // Many turns, not one: the files were loaded between them.
    EXPECT_GT(turnsWhenCreated, 10);
    EXPECT_TRUE(completeWhenCreated);
    auto *window = qobject_cast<QQuickWindow *>(loader.root());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), QStringLiteral("Halvex"));
    EXPECT_EQ(QQmlProperty::read(window, QStringLiteral("providers")).value<QObject *>(), scope.providers());
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    loader.destroyRoot();
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
}

// A root view that cannot be made (a file that does not compile, a required property left
// unset) is reported as a failure with the engine's errors, and no view stays behind.
TEST(RootView, ReportsAViewThatCannotBeBuilt)
{
    QTemporaryDir dir;
    const struct {
        const char *name;
        const char *qml;
        const char *error;
    } cases[] = {
        {"Broken.qml", "import QtQuick\nItem { width: }\n", "Broken.qml"},
        {"Required.qml", "import QtQuick\nItem { required property QtObject providers }\n", "providers"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(dir.filePath(QLatin1String(c.name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.qml);
        file.close();
        QQmlEngine engine;
        RootViewLoader loader(engine);
        QList<QQmlError> reported;
        bool failed = false;
        bool created = false;
        QObject::connect(&loader, &RootViewLoader::failed, [&](const QList<QQmlError> &errors) {
            failed = true;
            reported = errors;
        });
        QObject::connect(&loader, &RootViewLoader::created, [&] { created = true; });
        loader.load(QUrl::fromLocalFile(file.fileName()), {});
        ASSERT_TRUE(test::waitUntil([&] { return failed || created; }, std::chrono::seconds(10)));
        EXPECT_TRUE(failed);
        EXPECT_FALSE(created);
        EXPECT_EQ(loader.root(), nullptr);
        QStringList texts;
        for (const QQmlError &e : std::as_const(reported))
            texts << e.toString();
        EXPECT_TRUE(texts.join(QLatin1Char('\n')).contains(QLatin1String(c.error))) << texts.join(QLatin1Char('\n')).toStdString();
    }
}
