// Time to show one page of 50 photos of 12 megapixels in the photo view's grid: from
// handing the page to the grid until every thumbnail is decoded, and the longest pause of
// the GUI thread meanwhile (thumbnails decode off it, near the tile size). Three rounds,
// each on files the image cache has not seen.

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
#include <cstdio>

namespace {

constexpr int photosPerPage = 50;
constexpr int rounds = 3;

// Every Image under the item, and whether each is ready.
void collectImages(QQuickItem *item, QList<QObject *> &out)
{
    for (QQuickItem *child : item->childItems()) {
        if (child->objectName() == QLatin1String("thumbnail"))
            out.append(child);
        collectImages(child, out);
    }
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
    const qint64 bytes = QFileInfo(master).size();

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Halvex\nPhotoGrid { width: 1240 }", QUrl());
    auto *grid = qobject_cast<QQuickItem *>(component.create());
    if (!grid) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    QQuickWindow window;
    window.resize(1280, 800);
    grid->setParentItem(window.contentItem());
    window.show();

    // The longest gap between ticks of a 5 ms timer is the longest stall of the GUI thread.
    QElapsedTimer tick;
    qint64 longestStall = 0;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, tick.restart());
    });

    double total = 0;
    qint64 worstStall = 0;
    for (int round = 0; round < rounds; ++round) {
        QVariantList photos;
        for (int i = 0; i < photosPerPage; ++i) {
            const QString path = dir.filePath(QStringLiteral("r%1-%2.jpg").arg(round).arg(i));
            QFile::copy(master, path);
            photos.append(QVariantMap{{QStringLiteral("id"), path}, {QStringLiteral("file_id"), path},
                                      {QStringLiteral("path"), path}, {QStringLiteral("source"), QStringLiteral("cloud")},
                                      {QStringLiteral("width"), 4000}, {QStringLiteral("height"), 3000}});
        }
        grid->setProperty("photos", QVariantList());
        QCoreApplication::processEvents();
        longestStall = 0;
        tick.start();
        probe.start();
        QElapsedTimer clock;
        clock.start();
        grid->setProperty("photos", photos);
        const bool ready = halvex::bench::spinUntil(
            [&] {
                QList<QObject *> images;
                collectImages(grid, images);
                return images.size() == photosPerPage
                       && std::all_of(images.begin(), images.end(),
                                      [](QObject *o) { return o->property("status").toInt() == 1; });
            },
            120000);
        const qint64 ms = clock.elapsed();
        probe.stop();
        QList<QObject *> images;
        collectImages(grid, images);
        const QSize decoded = images.isEmpty() ? QSize() : images.first()->property("implicitWidth").toInt() > 0
            ? QSize(images.first()->property("implicitWidth").toInt(), images.first()->property("implicitHeight").toInt())
            : QSize();
        std::printf("round %d: %lld ms to show %d photos of 4000x3000 (%lld KB each), thumbnails decoded at %dx%d, "
                    "longest GUI-thread pause %lld ms%s\n",
                    round + 1, static_cast<long long>(ms), photosPerPage, static_cast<long long>(bytes / 1024),
                    decoded.width(), decoded.height(), static_cast<long long>(longestStall), ready ? "" : " (timed out)");
        total += static_cast<double>(ms);
        worstStall = std::max(worstStall, longestStall);
    }
    std::printf("photo page of %d x 12 MP: mean %.0f ms over %d rounds, longest GUI-thread pause %lld ms\n",
                photosPerPage, total / rounds, rounds, static_cast<long long>(worstStall));
    delete grid;
    return 0;
}
