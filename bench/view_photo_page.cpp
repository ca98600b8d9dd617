// The longest pause of the GUI thread while the photo views fill with large photos, and how
// long they take to show them. Two views, each fed photos of 12 megapixels:
//  - the photo view's grid: one page of 50, in a scrolling page as the photo view screen
//    holds it; from handing over the page until the first screen of thumbnails is shown,
//    then scrolled to the end at a steady pace until every thumbnail is shown;
//  - the kiosk gallery: 50 photos (pages of 20) until the first page is shown, a reload
//    with the same photos (the kiosk reads its photos every 3 s), then the next page.
// Three rounds each, on files the image cache has not seen. Run it on a real display
// (`tests/support/with-xvfb build/bin/bench_view_photo_page`) or offscreen. The first run with an
// empty XDG_CACHE_HOME also compiles the shaders the tiles use (Mesa and Qt keep them there): its
// first screen pauses longer than later runs.

#include "bench_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr int photosPerPage = 50;
constexpr int rounds = 3;
constexpr int timeoutMs = 120000;

void collectItems(QQuickItem *item, const std::function<bool(QQuickItem *)> &take, QList<QQuickItem *> &out)
{
    for (QQuickItem *child : item->childItems()) {
        if (take(child))
            out.append(child);
        collectItems(child, take, out);
    }
}

QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &prefix)
{
    QList<QQuickItem *> out;
    collectItems(root, [&](QQuickItem *i) { return i->objectName().startsWith(prefix); }, out);
    return out;
}

// The first image under a tile, and whether it has its picture.
QQuickItem *imageOf(QQuickItem *tile)
{
    QList<QQuickItem *> out;
    collectItems(tile, [](QQuickItem *i) { return i->inherits("QQuickImage"); }, out);
    return out.isEmpty() ? nullptr : out.first();
}

bool isReady(QQuickItem *image)
{
    return image && image->property("status").toInt() == 1;
}

// Whether `item` shows inside `view` (any part of it).
bool shows(QQuickItem *item, QQuickItem *view)
{
    if (!item->isVisible())
        return false;
    const QRectF r = item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height()));
    return r.bottom() > 0 && r.top() < view->height() && r.right() > 0 && r.left() < view->width();
}

// The longest gap between ticks of a 5 ms timer is the longest stall of the GUI thread.
class StallProbe
{
public:
    StallProbe()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_longest = std::max(m_longest, m_tick.restart()); });
    }
    void start()
    {
        m_longest = 0;
        m_tick.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return std::max(m_longest, m_tick.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_tick;
    qint64 m_longest = 0;
};

QVariantList freshPhotos(const QTemporaryDir &dir, const QString &master, const QString &tag)
{
    QVariantList photos;
    for (int i = 0; i < photosPerPage; ++i) {
        const QString path = dir.filePath(QStringLiteral("%1-%2.jpg").arg(tag).arg(i));
        QFile::copy(master, path);
        photos.append(QVariantMap{{QStringLiteral("id"), path}, {QStringLiteral("file_id"), path},
                                  {QStringLiteral("path"), path}, {QStringLiteral("source"), QStringLiteral("cloud")},
                                  {QStringLiteral("width"), 4000}, {QStringLiteral("height"), 3000}});
    }
    return photos;
}

QQuickItem *create(QQmlEngine &engine, QQuickWindow &window, const QByteArray &qml)
{
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        std::exit(1);
    }
    item->setParentItem(window.contentItem());
    return item;
}

// The photo view's grid in its scrolling page: the first screen, then scrolled to the end.
qint64 photoView(QQmlEngine &engine, QQuickWindow &window, const QTemporaryDir &dir, const QString &master)
{
    // The page above the grid (header, counts, buttons, tool row) is about 300 pixels high. As on
    // the photo view screen it is drawn while the photos load, so the window has drawn text, a card,
    // buttons and the pagination bar's page-size chooser before the first tile.
    QQuickItem *page = create(engine, window,
                              "import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\nimport Halvex\n"
                              "Flickable { width: 1280; height: 800; contentHeight: grid.implicitHeight + 316\n"
                              "  Column { x: 16; y: 16; width: 1248; spacing: 12\n"
                              "    Label { text: \"Spring Gala\"; font.pixelSize: 32 }\n"
                              "    Pane { width: parent.width; height: 80; Material.elevation: 1\n"
                              "      Label { anchors.centerIn: parent; text: \"24 PHOTOS\" } }\n"
                              "    Row { spacing: 8; Button { text: \"SLIDESHOW\" } Button { text: \"GALLERY\" }\n"
                              "      ComboBox { model: [50, 100, 200] } } }\n"
                              "  PhotoGrid { id: grid; objectName: \"grid\"; x: 16; y: 300; width: 1248 } }");
    auto *grid = page->findChild<QQuickItem *>(QStringLiteral("grid"));
    // Tells the grid which page it scrolls in (a grid without it counts every tile as shown).
    grid->setProperty("viewport", QVariant::fromValue(static_cast<QObject *>(page)));

    StallProbe probe;
    qint64 worstStall = 0, worstFirst = 0;
    double firstTotal = 0, allTotal = 0;
    for (int round = 0; round < rounds; ++round) {
        const QVariantList photos = freshPhotos(dir, master, QStringLiteral("view%1").arg(round));
        grid->setProperty("photos", QVariantList());
        page->setProperty("contentY", 0);
        halvex::bench::spinUntil([] { return false; }, 200);

        probe.start();
        QElapsedTimer clock;
        clock.start();
        grid->setProperty("photos", photos);
        // The rows of the first screen, from the grid's own geometry.
        const int columns = grid->property("columns").toInt();
        const double rowHeight = grid->property("tile").toDouble() + grid->property("toolHeight").toDouble()
            + grid->property("gap").toDouble();
        const auto shownTilesReady = [&] {
            const double top = page->property("contentY").toDouble() - grid->y();
            const int firstRow = std::max(0, int(top / rowHeight));
            const int lastRow = int((top + page->height()) / rowHeight);
            const int expected = std::clamp((lastRow + 1) * columns, 0, photosPerPage) - std::min(photosPerPage, firstRow * columns);
            int ready = 0;
            for (QQuickItem *tile : itemsNamed(grid, QStringLiteral("photoTile_")))
                if (shows(tile, page) && isReady(imageOf(tile)))
                    ++ready;
            return ready >= expected;
        };
        bool ok = halvex::bench::spinUntil(shownTilesReady, timeoutMs);
        const qint64 firstMs = clock.elapsed();
        const qint64 firstStall = probe.stop();

        // Scrolls down as a steady flick would: 40 pixels a frame.
        const double end = page->property("contentHeight").toDouble() - page->height();
        QTimer scroll;
        scroll.setInterval(16);
        QObject::connect(&scroll, &QTimer::timeout, [&] {
            const double y = std::min(end, page->property("contentY").toDouble() + 40);
            page->setProperty("contentY", y);
            if (y >= end)
                scroll.stop();
        });
        probe.start();
        scroll.start();
        ok = halvex::bench::spinUntil(
                 [&] {
                     if (scroll.isActive())
                         return false;
                     const QList<QQuickItem *> tiles = itemsNamed(grid, QStringLiteral("photoTile_"));
                     return tiles.size() == photosPerPage
                            && std::all_of(tiles.begin(), tiles.end(), [](QQuickItem *t) { return isReady(imageOf(t)); });
                 },
                 timeoutMs)
            && ok;
        const qint64 allMs = clock.elapsed();
        const qint64 scrollStall = probe.stop();
        const qint64 stall = std::max(firstStall, scrollStall);
        QQuickItem *image = imageOf(itemsNamed(grid, QStringLiteral("photoTile_")).value(0, grid));
        std::printf("photo view round %d: first screen %lld ms (pause %lld ms), all %d thumbnails after scrolling "
                    "to the end %lld ms (pause while scrolling %lld ms), decoded at %dx%d%s\n",
                    round + 1, static_cast<long long>(firstMs), static_cast<long long>(firstStall), photosPerPage,
                    static_cast<long long>(allMs), static_cast<long long>(scrollStall),
                    image ? image->property("implicitWidth").toInt() : 0,
                    image ? image->property("implicitHeight").toInt() : 0, ok ? "" : " (timed out)");
        firstTotal += double(firstMs);
        allTotal += double(allMs);
        worstStall = std::max(worstStall, stall);
        worstFirst = std::max(worstFirst, firstStall);
    }
    std::printf("photo view, page of %d x 12 MP: first screen %.0f ms, all %.0f ms (mean of %d rounds), "
                "longest GUI-thread pause %lld ms (%lld ms while the first screen fills)\n",
                photosPerPage, firstTotal / rounds, allTotal / rounds, rounds, static_cast<long long>(worstStall),
                static_cast<long long>(worstFirst));
    delete page;
    return worstStall;
}

// The kiosk gallery: the first page, a reload of the same photos, the next page.
qint64 kioskGallery(QQmlEngine &engine, QQuickWindow &window, const QTemporaryDir &dir, const QString &master)
{
    QQuickItem *gallery = create(engine, window, "import QtQuick\nimport Halvex\nKioskGallery { width: 1280; height: 800 }");
    auto *grid = gallery->findChild<QQuickItem *>(QStringLiteral("galleryGrid"));

    const auto shownTilesReady = [&] {
        const double cell = grid->property("cellHeight").toDouble();
        const int pageSize = 20;
        const int onPage = std::min(pageSize, photosPerPage - gallery->property("_currentPage").toInt() * pageSize);
        const int expected = std::min(onPage, 4 * int(std::ceil(grid->height() / std::max(1.0, cell))));
        int ready = 0;
        for (QQuickItem *tile : itemsNamed(grid, QStringLiteral("galleryTile")))
            if (shows(tile, grid) && isReady(imageOf(tile)))
                ++ready;
        return ready >= expected;
    };

    StallProbe probe;
    qint64 worstStall = 0;
    double firstTotal = 0, nextTotal = 0;
    for (int round = 0; round < rounds; ++round) {
        const QVariantList photos = freshPhotos(dir, master, QStringLiteral("kiosk%1").arg(round));
        gallery->setProperty("photos", QVariantList());
        gallery->setProperty("_currentPage", 0);
        halvex::bench::spinUntil([] { return false; }, 200);

        probe.start();
        QElapsedTimer clock;
        clock.start();
        gallery->setProperty("photos", photos);
        bool ok = halvex::bench::spinUntil(shownTilesReady, timeoutMs);
        const qint64 firstMs = clock.elapsed();
        const qint64 firstStall = probe.stop();

        // The kiosk's reload: a new list holding the same photos.
        halvex::bench::spinUntil([] { return false; }, 100);
        probe.start();
        gallery->setProperty("photos", QVariantList(photos));
        ok = halvex::bench::spinUntil(shownTilesReady, timeoutMs) && ok;
        halvex::bench::spinUntil([] { return false; }, 100);
        const qint64 reloadStall = probe.stop();

        probe.start();
        clock.restart();
        gallery->setProperty("_currentPage", 1);
        ok = halvex::bench::spinUntil(shownTilesReady, timeoutMs) && ok;
        const qint64 nextMs = clock.elapsed();
        const qint64 nextStall = probe.stop();

        const qint64 stall = std::max({firstStall, reloadStall, nextStall});
        std::printf("kiosk gallery round %d: first page %lld ms (pause %lld ms), reload (pause %lld ms), "
                    "next page %lld ms (pause %lld ms)%s\n",
                    round + 1, static_cast<long long>(firstMs), static_cast<long long>(firstStall),
                    static_cast<long long>(reloadStall), static_cast<long long>(nextMs),
                    static_cast<long long>(nextStall), ok ? "" : " (timed out)");
        firstTotal += double(firstMs);
        nextTotal += double(nextMs);
        worstStall = std::max(worstStall, stall);
    }
    std::printf("kiosk gallery, %d x 12 MP: first page %.0f ms, next page %.0f ms (mean of %d rounds), "
                "longest GUI-thread pause %lld ms\n",
                photosPerPage, firstTotal / rounds, nextTotal / rounds, rounds, static_cast<long long>(worstStall));
    delete gallery;
    return worstStall;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    QImage image(4000, 3000, QImage::Format_RGB32);
    {
        QPainter p(&image);
        QLinearGradient g(0, 0, 4000, 3000);
        g.setColorAt(0, QColor(220, 120, 40));
        g.setColorAt(1, QColor(30, 60, 140));
        p.fillRect(image.rect(), g);
        for (int i = 0; i < 400; ++i)
            p.fillRect((i * 97) % 4000, (i * 61) % 3000, 80, 80, QColor::fromHsv(i % 360, 200, 200));
    }
    const QString master = dir.filePath(QStringLiteral("master.jpg"));
    image.save(master, "JPEG", 92);
    std::printf("photos of 4000x3000, %lld KB each\n", static_cast<long long>(QFileInfo(master).size() / 1024));

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQuickWindow window;
    window.resize(1280, 800);
    // As the application's window does: objects made asynchronously are made between frames.
    engine.setIncubationController(window.incubationController());
    window.show();

    const qint64 view = photoView(engine, window, dir, master);
    const qint64 kiosk = kioskGallery(engine, window, dir, master);
    std::printf("longest GUI-thread pause: photo view %lld ms, kiosk gallery %lld ms\n", static_cast<long long>(view),
                static_cast<long long>(kiosk));
    return 0;
}
