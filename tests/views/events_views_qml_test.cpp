// The operator's event views driven as a person would (Qt Quick Test, qml_events/tst_*.qml):
// the real events, photo store, cloud account and print controllers over a temporary
// database, the fake cloud service, and the private cupsd whose capture backend shows
// what reached the printer.

#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_controller.h"
#include "sources/photo_store.h"
#include "fakes/fake_cloud_service.h"
#include "printing/print_fixture.h"
#include "shell/providers.h"
#include "support/station_controllers.h"
#include "platform/qml_values.h"
#include "widgets/common/desktop_opener.h"
#include "qml_setup.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSet>
#include <QThread>
#include <QtQuickTest/quicktest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeCloudService;

namespace {

const QString queue = QStringLiteral("halvex_photo");

// What the QML tests ask of the world around the views (HalvexTest.TestRig).
class TestRig : public QObject
{
    Q_OBJECT
public:
    TestRig(std::shared_ptr<db::Database> db, PhotoStore *photos, PelloraApiController *api, FakeCloudService *cloud,
            QString dataFolder)
        : m_db(std::move(db))
        , m_photos(photos)
        , m_api(api)
        , m_cloud(cloud)
        , m_dataFolder(std::move(dataFolder))
    {
    }

    // Stores an event with n photos of w x h (files in its folder); newest is photo n.
    Q_INVOKABLE void seedEvent(const QString &eventcode, const QString &name, int n, int w = 1200, int h = 1800)
    {
        Event event;
        event.eventcode = eventcode;
        event.name = name;
        event.lastPhoto = QDateTime::currentDateTimeUtc();
        const QString folder = QDir(m_dataFolder).filePath(eventcode);
        QDir().mkpath(folder);
        for (int i = 1; i <= n; ++i) {
            const QString id = QStringLiteral("%1-%2").arg(eventcode).arg(i, 3, 10, QLatin1Char('0'));
            Photo photo = makePhoto(id, writePhotoFile(folder + QLatin1Char('/') + id + QStringLiteral(".jpg"), w, h),
                                    w, h);
            photo.eventcode = eventcode;
            await(m_photos->addPhoto(photo, true));
            QThread::usleep(1000);  // distinct insertion times keep the newest-first order stable
        }
        event.photos = n;
        await(m_db->put(QStringLiteral("events"), eventcode, event.toMap()));
        await(m_photos->refresh());
    }

    // The jobs the queue captured: [{copies, pageSize, title}].
    Q_INVOKABLE QVariantList capturedJobs() const
    {
        QVariantList list;
        for (const CapturedJob &job : halvex::test::capturedJobs(queue))
            list.append(QVariantMap{{QStringLiteral("copies"), job.copies},
                                    {QStringLiteral("pageSize"), job.options.value(QStringLiteral("PageSize"))},
                                    {QStringLiteral("title"), job.title}});
        return list;
    }
    Q_INVOKABLE void clearCaptured() { waitForIdleQueue(queue); halvex::test::clearCaptured(queue); }
    // cupsreject: the queue refuses new jobs.
    Q_INVOKABLE bool stopQueue() { return cupsTool(QStringLiteral("cupsreject"), {queue}) == 0; }
    Q_INVOKABLE bool startQueue() { return cupsTool(QStringLiteral("cupsaccept"), {queue}) == 0; }

    Q_INVOKABLE void addCloudEvent(const QString &eventcode, const QString &name)
    {
        FakeCloudService::Json event = {{"eventcode", eventcode.toStdString()}, {"name", name.toStdString()},
                                        {"photos_count", 0}};
        m_cloud->addEvent(event);
    }
    Q_INVOKABLE QString signIn()
    {
        return await(m_api->loginAsync(QStringLiteral("op@example.com"), QStringLiteral("pw"))).value_or(QString());
    }
    Q_INVOKABLE QString newFolder(const QString &name) const
    {
        const QString dir = freshDir(QStringLiteral("picked-") + name);
        return QFileInfo(dir).absoluteFilePath();
    }
    // The stored record of a store and key (null when none).
    Q_INVOKABLE QVariant stored(const QString &store, const QString &key) const
    {
        const db::Value value = await(m_db->get(store, key));
        return value ? toVariant(*value) : QVariant();
    }

    // The first object under root with that objectName, through object children, visual
    // children and popups alike; a visible one wins over a hidden one.
    Q_INVOKABLE QObject *find(QObject *root, const QString &name) const
    {
        QObject *hidden = nullptr;
        QSet<QObject *> seen;
        QObject *found = search(root, name, seen, hidden);
        return found ? found : hidden;
    }

private:
    static bool shown(QObject *object)
    {
        if (auto *item = qobject_cast<QQuickItem *>(object))
            return item->isVisible();
        return object->property("visible").toBool() || object->property("opened").toBool();
    }
    static QObject *search(QObject *object, const QString &name, QSet<QObject *> &seen, QObject *&hidden)
    {
        if (!object || seen.contains(object))
            return nullptr;
        seen.insert(object);
        if (object->objectName() == name) {
            if (shown(object))
                return object;
            if (!hidden)
                hidden = object;
        }
        QList<QObject *> next = object->children();
        if (auto *item = qobject_cast<QQuickItem *>(object))
            for (QQuickItem *child : item->childItems())
                next.append(child);
        // A popup's items hang under the window's overlay, not under the popup.
        if (object->inherits("QQuickPopup"))
            for (const char *part : {"contentItem", "header", "footer", "background"})
                if (auto *child = object->property(part).value<QObject *>())
                    next.append(child);
        for (QObject *child : next)
            if (QObject *found = search(child, name, seen, hidden))
                return found;
        return nullptr;
    }

    std::shared_ptr<db::Database> m_db;
    PhotoStore *m_photos;
    PelloraApiController *m_api;
    FakeCloudService *m_cloud;
    QString m_dataFolder;
};

} // namespace

TEST(EventViews, OperatorFlows)
{
    CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
    FakeCloudService cloud;
    cloud.addAccount(QStringLiteral("op@example.com"), QStringLiteral("pw"));
    const QString root = freshDir(QStringLiteral("event-views"));
    const QString dataFolder = QDir(root).filePath(QStringLiteral("Documents/pellora"));
    QDir().mkpath(dataFolder);
    StationControllers station(offlineStationOptions());
    station.openDatabaseIn(dataFolder);
    station.options.cloudUrl = cloud.baseUrl();
    station.startRemoteConfig(QStringLiteral("views"), db::Json::object());
    station.startPrinting(QStringLiteral("2.4.1.57"));
    await(station.startCloudAccount(QStringLiteral("device-1")));
    await(station.startEvents());
    station.events->unwatchDelay = std::chrono::milliseconds(10);
    station.options.photos.startTimers = false;
    await(station.startPhotos());
    const auto &db = station.db;
    const auto &remote = station.remote;
    std::shared_ptr<PrintController> print = station.print;
    std::shared_ptr<PelloraApiController> api = station.api;
    std::shared_ptr<EventsController> events = station.events;
    std::shared_ptr<PhotoController> photos = station.photos;
    ASSERT_TRUE(print->selectPrinter(queue));

    {
        ProviderScope scope;
        scope.bindDatabase(db);
        scope.bind(QStringLiteral("directory"), dataFolder);
        scope.bindObject(QStringLiteral("printController"), print, [print] { print->dispose(); });
        scope.bindObject(QStringLiteral("pelloraApiController"), api, [api] { api->dispose(); });
        scope.bindObject(QStringLiteral("eventsController"), events, [events] { events->dispose(); });
        scope.bindObject(QStringLiteral("photoController"), photos, [photos] { photos->dispose(); });
        scope.bindObject(QStringLiteral("remoteConfig"), remote);

        TestRig rig(db, &photos->store(), api.get(), &cloud, dataFolder);
        Providers *providers = scope.providers();
        QmlSetup setup([providers, &rig](QQmlEngine *) {
            qmlRegisterSingletonInstance("HalvexTest", 1, 0, "TestProviders", providers);
            qmlRegisterSingletonInstance("HalvexTest", 1, 0, "TestRig", &rig);
            // The views never open a browser or file manager from a test.
            DesktopOpener::setRecordOnlyByDefault(true);
        });
        // HALVEX_QML_TEST_FUNCTIONS (optional): "Case::function ..." to run only those.
        QList<QByteArray> args{QByteArray("ui_event_views_test")};
        for (const QByteArray &name : qgetenv("HALVEX_QML_TEST_FUNCTIONS").split(' '))
            if (!name.isEmpty())
                args.append(name);
        std::vector<char *> argv;
        for (QByteArray &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int failures =
            quick_test_main_with_setup(static_cast<int>(args.size()), argv.data(), "event_views", HALVEX_SOURCE_DIR "/tests/views/qml_events", &setup);
        EXPECT_EQ(failures, 0);
        scope.dispose();
    }
    station.dispose();
}

#include "events_views_qml_test.moc"
