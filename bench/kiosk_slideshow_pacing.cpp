// Frame pacing of the kiosk slideshow while prints run: the slideshow of ten photos in a
// window on a real display (run it under Xvfb with QT_QPA_PLATFORM=xcb, for example
// `tests/support/with-xvfb build/bin/bench_kiosk_slideshow_pacing`), a 6-megapixel photo
// printed through PrintController.print every two seconds to a private cupsd. Prints the
// frames per second and the longest gap between two frames.
//
// Runs itself next to a private cupsd (tests/support/cupsd-fixture) unless CUPS_SERVER is set.

#include "bench_printing.h"
#include "bench_support.h"
#include "platform/log.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickView>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

using namespace halvex;

namespace {

QString writePhoto(const QString &path, int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    QPainter p(&image);
    for (int i = 0; i < 40; ++i)
        p.fillRect(int(rng.bounded(w)), int(rng.bounded(h)), w / 3, h / 3, QColor::fromRgb(rng.generate()));
    p.end();
    image.save(path, "JPEG", 90);
    return path;
}

// One print, counted as printed or failed.
QCoro::Task<void> printOne(PrintController *controller, Photo photo, PrintOptions options, int *printed, int *failed)
{
    try {
        QList<Photo> photos;
        photos.append(photo);
        co_await controller->print(std::move(photos), 1, std::move(options));
        ++*printed;
    } catch (...) {
        ++*failed;
    }
}

} // namespace

int main(int argc, char **argv)
{
    bench::underCupsdFixture(argc, argv, "CUPS_SERVER");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    log::setSink([](const log::Line &) {});
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        std::printf("note: platform %s; run under Xvfb with QT_QPA_PLATFORM=xcb for real frames\n",
                    qPrintable(QGuiApplication::platformName()));

    QTemporaryDir tmp;
    const QString dir = tmp.path();
    bench::BenchPrinting printing;
    printing.open(dir, QStringLiteral("halvex_photo"));
    PrintController *controller = &printing.startController();

    QVariantList photos;
    for (int i = 0; i < 10; ++i)
        photos.append(QVariantMap{{QStringLiteral("id"), QStringLiteral("p%1").arg(i)},
                                  {QStringLiteral("path"), writePhoto(dir + QStringLiteral("/p%1.jpg").arg(i), 3000, 2000, i)}});
    const QString big = writePhoto(dir + QStringLiteral("/print.jpg"), 2000, 3000, 99);

    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1280, 800);
    QFile scene(dir + QStringLiteral("/slideshow.qml"));
    scene.open(QIODevice::WriteOnly);
    scene.write("import Halvex\nKioskSlideshow {}\n");
    scene.close();
    view.setSource(QUrl::fromLocalFile(scene.fileName()));
    if (!view.rootObject()) {
        std::fprintf(stderr, "cannot load the slideshow\n");
        return 1;
    }
    view.rootObject()->setProperty("intervalSeconds", 3);
    view.rootObject()->setProperty("photos", photos);
    view.show();

    // Let the first pictures decode, then measure.
    bench::spinFor(2000);

    std::vector<double> gaps;
    QElapsedTimer sinceFrame;
    bool started = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&] {
        if (started)
            gaps.push_back(sinceFrame.nsecsElapsed() / 1e6);
        started = true;
        sinceFrame.restart();
    });
    int printed = 0, failed = 0;
    std::vector<QCoro::Task<void>> prints;
    QTimer printer;
    printer.setInterval(2000);
    QObject::connect(&printer, &QTimer::timeout, [&] {
        Photo photo;
        photo.id = photo.fileId = QStringLiteral("print-%1").arg(printed + failed);
        photo.address = big;
        photo.width = 2000;
        photo.height = 3000;
        photo.path = big;
        photo.source = PhotoSource::cloud;
        PrintOptions manual;
        manual.manual = true;
        prints.push_back(printOne(controller, photo, manual, &printed, &failed));
    });
    printer.start();
    QElapsedTimer measure;
    measure.start();
    bench::spinFor(12000);
    printer.stop();
    for (auto &task : prints)
        QCoro::waitFor(std::move(task));
    const double seconds = measure.elapsed() / 1000.0;

    const double longest = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[size_t(sorted.size() * 0.99)];
    std::printf("kiosk slideshow, 1280x800, 10 photos of 6 MP, a 6 MP print every 2 s (%d printed, %d failed)\n",
                printed, failed);
    std::printf("frames %zu in %.1f s: %.1f fps; longest gap %.1f ms; 99th percentile gap %.1f ms\n",
                gaps.size() + 1, seconds, gaps.size() / seconds, longest, p99);
    return 0;
}
