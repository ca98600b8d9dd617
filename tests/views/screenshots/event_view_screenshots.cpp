// Renders the operator's event views and dialogs with seeded data to PNG files, for a
// person to look at: build/screenshots/events-<scene>-<width>x<height>.png. Run under
// Xvfb with QT_QPA_PLATFORM=xcb (Material's shadows need OpenGL), as
// scripts/event-view-screenshots does at both sizes:
//   tests/support/with-xvfb build/bin/event_view_screenshots 1280 800

#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_controller.h"
#include "sources/photo_store.h"
#include "printing/print_controller.h"
#include "fakes/fake_cloud_service.h"
#include "models/photo.h"
#include "platform/credential_store.h"
#include "shell/providers.h"
#include "shell/station_builder.h"
#include "widgets/common/desktop_opener.h"
#include "support/test_env.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>
#include <qcoro/qcorotask.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeCloudService;

namespace {

class Shots : public QObject
{
    Q_OBJECT
public:
    Shots(QString dir, QString suffix, std::shared_ptr<db::Database> db, PhotoStore *photos, PelloraApiController *api)
        : m_dir(std::move(dir)), m_suffix(std::move(suffix)), m_db(std::move(db)), m_photos(photos), m_api(api)
    {
    }

    Q_INVOKABLE void grab(QObject *windowObject, const QString &scene)
    {
        auto *window = qobject_cast<QQuickWindow *>(windowObject);
        const QString path = m_dir + QStringLiteral("/events-") + scene + QLatin1Char('-') + m_suffix + QStringLiteral(".png");
        window->grabWindow().save(path);
        qInfo("wrote %s", qPrintable(path));
    }

    // n events named "Event <i>", the newest photo minutes to years back.
    Q_INVOKABLE void seedEvents(int n)
    {
        const QStringList names = {QStringLiteral("Spring Gala at the Harbour Hall"), QStringLiteral("Board Meeting"),
                                   QStringLiteral("Wedding of Anna & Luca"), QStringLiteral("Tech Conference 2025 — Day Two Keynotes and Workshops")};
        for (int i = 0; i < n; ++i) {
            Event e;
            e.eventcode = QStringLiteral("EV%1").arg(i, 3, 10, QLatin1Char('0'));
            e.name = i < names.size() ? names[i] : QStringLiteral("Event %1").arg(i + 1);
            e.photos = (i * 37) % 400;
            e.lastPhoto = QDateTime::currentDateTimeUtc().addSecs(-qint64(i) * i * 5000);
            await(m_db->put(QStringLiteral("events"), e.eventcode, e.toMap()));
        }
    }

    Q_INVOKABLE void seedPhotos(const QString &eventcode, int n)
    {
        const QString folder = freshDir(QStringLiteral("shots-") + eventcode);
        for (int i = 0; i < n; ++i) {
            const int w = i % 3 == 0 ? 1800 : 1200, h = i % 3 == 0 ? 1200 : 1800;
            QImage image(w / 4, h / 4, QImage::Format_RGB32);
            QPainter p(&image);
            QLinearGradient g(0, 0, image.width(), image.height());
            g.setColorAt(0, QColor::fromHsv((i * 40) % 360, 160, 230));
            g.setColorAt(1, QColor::fromHsv((i * 40 + 120) % 360, 200, 120));
            p.fillRect(image.rect(), g);
            p.setPen(Qt::white);
            QFont f = p.font();
            f.setPixelSize(image.width() / 6);
            p.setFont(f);
            p.drawText(image.rect(), Qt::AlignCenter, QString::number(i + 1));
            p.end();
            const QString path = folder + QStringLiteral("/photo-%1.jpg").arg(i);
            image.save(path, "JPEG", 85);
            Photo photo;
            photo.id = photo.fileId = QStringLiteral("%1-%2").arg(eventcode).arg(i);
            photo.address = path;
            photo.path = path;
            photo.width = w;
            photo.height = h;
            photo.copies = 1;
            photo.eventcode = eventcode;
            photo.imageType = QStringLiteral("photo");
            photo.source = i % 2 ? PhotoSource::cloud : PhotoSource::external;
            await(m_photos->addPhoto(photo, true));
        }
        Event e;
        e.eventcode = eventcode;
        e.name = QStringLiteral("Spring Gala at the Harbour Hall");
        e.photos = n;
        e.lastPhoto = QDateTime::currentDateTimeUtc();
        await(m_db->put(QStringLiteral("events"), eventcode, e.toMap()));
    }

    Q_INVOKABLE void clearEvents() { await(m_db->drop(QStringLiteral("events"))); }
    Q_INVOKABLE void signIn() { await(m_api->loginAsync(QStringLiteral("op@example.com"), QStringLiteral("pw"))); }
    Q_INVOKABLE void setOverride(const QString &code, const QString &from, const QString &to)
    {
        db::Json map = db::Json::object();
        map[from.toStdString()] = to.toStdString();
        await(m_db->put(QStringLiteral("size-overrides"), code, map));
    }
    Q_INVOKABLE void quit() { QCoreApplication::exit(0); }

    // The first visible object under root with that objectName (popups included).
    Q_INVOKABLE QObject *find(QObject *root, const QString &name) const
    {
        QSet<QObject *> seen;
        return search(root, name, seen);
    }
    // Clicks a button found by name.
    Q_INVOKABLE bool click(QObject *root, const QString &name) const
    {
        QObject *found = find(root, name);
        return found && QMetaObject::invokeMethod(found, "clicked");
    }

private:
    static QObject *search(QObject *object, const QString &name, QSet<QObject *> &seen)
    {
        if (!object || seen.contains(object))
            return nullptr;
        seen.insert(object);
        auto *item = qobject_cast<QQuickItem *>(object);
        if (object->objectName() == name && (!item || item->isVisible()))
            return object;
        QList<QObject *> next = object->children();
        if (item)
            for (QQuickItem *child : item->childItems())
                next.append(child);
        if (object->inherits("QQuickPopup"))
            for (const char *part : {"contentItem", "header", "footer", "background"})
                if (auto *child = object->property(part).value<QObject *>())
                    next.append(child);
        for (QObject *child : next)
            if (QObject *found = search(child, name, seen))
                return found;
        return nullptr;
    }

public:

private:
    QString m_dir, m_suffix;
    std::shared_ptr<db::Database> m_db;
    PhotoStore *m_photos;
    PelloraApiController *m_api;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int width = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1280;
    const int height = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 800;
    const QString out = QString::fromLocal8Bit(qgetenv("HALVEX_BINARY_DIR").isEmpty() ? QByteArray(".") : qgetenv("HALVEX_BINARY_DIR"))
                        + QStringLiteral("/screenshots");
    QDir().mkpath(out);
    CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());

    FakeCloudService cloud;
    cloud.addAccount(QStringLiteral("op@example.com"), QStringLiteral("pw"));
    const char *cloudEvents[][2] = {{"SUMMER25", "Summer Party 2025"}, {"GALA", "Charity Gala"},
                                    {"XMAS", "Christmas Market with a rather long name that needs cutting"}};
    for (const auto &e : cloudEvents)
        cloud.addEvent({{"eventcode", e[0]}, {"name", e[1]}, {"photos_count", 12}});

    StationBuilder::Options parts;
    parts.dataFolder = freshDir(QStringLiteral("shots-data"));
    parts.cloudUrl = cloud.baseUrl();
    parts.remoteConfig.url = QUrl(QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
    parts.remoteConfig.packagedDir = freshDir(QStringLiteral("shots-config"));
    parts.remoteConfig.timeoutMs = 300;
    parts.analytics.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/mp/collect"));
    parts.print.pollInterval = std::chrono::hours(1);
    parts.photos.startTimers = false;
    StationBuilder station(std::move(parts));
    await(station.openDatabase());
    await(station.startAnalytics(QStringLiteral("shots")));
    await(station.startRemoteConfig());
    await(station.startPrinterBackEnd());
    await(station.startCloudAccount(QStringLiteral("shots")));
    await(station.startEvents());
    await(station.startPrinting(QStringLiteral("2.4.1.57")));
    station.print->debugMode.set(true);
    await(station.startPhotos());
    const QString dataFolder = station.dataFolder;
    const auto &db = station.db;
    std::shared_ptr<PrintController> print = station.print;
    std::shared_ptr<PelloraApiController> api = station.api;
    std::shared_ptr<EventsController> events = station.events;
    std::shared_ptr<PhotoController> photos = station.photos;

    int code = 0;
    {
        ProviderScope scope;
        scope.bindDatabase(db);
        scope.bind(QStringLiteral("directory"), dataFolder);
        scope.bindObject(QStringLiteral("printController"), print, [print] { print->dispose(); });
        scope.bindObject(QStringLiteral("pelloraApiController"), api, [api] { api->dispose(); });
        scope.bindObject(QStringLiteral("eventsController"), events, [events] { events->dispose(); });
        scope.bindObject(QStringLiteral("photoController"), photos, [photos] { photos->dispose(); });

        Shots shots(out, QStringLiteral("%1x%2").arg(width).arg(height), db, &photos->store(), api.get());
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        engine.rootContext()->setContextProperty(QStringLiteral("shotProviders"), scope.providers());
        engine.rootContext()->setContextProperty(QStringLiteral("shots"), &shots);
        engine.rootContext()->setContextProperty(QStringLiteral("shotWidth"), width);
        engine.rootContext()->setContextProperty(QStringLiteral("shotHeight"), height);
        DesktopOpener::setRecordOnlyByDefault(true);
        engine.load(QUrl::fromLocalFile(QStringLiteral(HALVEX_SOURCE_DIR "/tests/views/screenshots/EventViewShots.qml")));
        if (engine.rootObjects().isEmpty())
            return 1;
        code = app.exec();
        scope.dispose();
    }
    await(station.close());
    return code;
}

#include "event_view_screenshots.moc"
