#pragma once

// What the printer setup's QML tests and screenshots reach besides the views: the providers,
// the stores and the jobs the private cupsd received.

#include "printing/print_controller.h"
#include "printing/print_pool_controller.h"
#include "platform/async.h"
#include "printing/print_fixture.h"
#include "support/station_controllers.h"

#include <QObject>
#include <cstdio>
#include <QVariantList>

namespace halvex::test {

class Fixture : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *providers READ providers CONSTANT)
public:
    Fixture(QObject *providers, std::shared_ptr<db::Database> db, PrintController *print)
        : m_providers(providers)
        , m_db(std::move(db))
        , m_print(print)
    {
    }

    [[nodiscard]] QObject *providers() const { return m_providers; }

    // The record's value as JSON text ("" when there is none).
    Q_INVOKABLE QString record(const QString &store, const QString &key)
    {
        const db::Value value = await(m_db->get(store, key));
        return value ? QString::fromStdString(value->dump()) : QString();
    }
    Q_INVOKABLE int count(const QString &store) { return await(m_db->count(store)); }
    Q_INVOKABLE void put(const QString &store, const QString &key, const QString &json)
    {
        await(m_db->put(store, key, db::Json::parse(json.toStdString())));
    }
    Q_INVOKABLE void clearStores()
    {
        for (const QString &store : {printerOptionsStore, printerDisabledSizesStore, printerRotateLandscapeStore,
                                     printerRotatePortraitStore, printerOptionsModifiedStore})
            await(m_db->drop(store));
    }

    // The page-size keywords the print controller offers for the mode ("normal", "strip").
    Q_INVOKABLE QStringList enabledSizes(const QString &mode) const
    {
        QStringList keys;
        const auto &sizes = m_print->printSizes.value();
        if (!sizes)
            return keys;
        const auto it = sizes->find(printModeFromName(mode).value_or(PrintMode::normal));
        if (it == sizes->end())
            return keys;
        for (const PrintSizePtr &size : it->second)
            keys << size->pageSize;
        return keys;
    }
    Q_INVOKABLE bool printSizesLoading() const { return m_print->printSizes.isLoading(); }
    Q_INVOKABLE void selectPrinter(const QString &name) { m_print->selectedPrinter.set(Printer{.name = name}); }
    Q_INVOKABLE void setDebugMode(bool on) { m_print->debugMode.set(on); }

    // Prints one generated photo at the given size of the selected printer (not awaited).
    Q_INVOKABLE void printPhoto(const QString &pageSize)
    {
        const QString path = writePhotoFile(freshDir(QStringLiteral("photo-%1").arg(++m_photos)) +
                                                QStringLiteral("/photo.jpg"),
                                            1200, 1800);
        PrintOptions options;
        options.manual = true;
        options.forcedMode = PrintMode::normal;
        for (const auto &[mode, sizes] : m_print->printSizes.value().value_or(PrintSizeMap{})) {
            for (const PrintSizePtr &size : sizes) {
                if (size->pageSize == pageSize)
                    options.forcedSize = size;
            }
        }
        auto run = [](PrintController *print, QList<Photo> photos, PrintOptions options) -> QCoro::Task<void> {
            try {
                co_await print->print(photos, 1, options);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "print failed: %s\n", e.what());
            }
        };
        QList<Photo> photos;
        photos.append(makePhoto(QStringLiteral("p%1").arg(m_photos), path, 1200, 1800));
        startDetached(run(m_print, photos, options));
    }

    // Prints one generated 4x6 photo as a received photo is printed: the pool (in pool mode)
    // or the selected printer chooses the queue (not awaited).
    Q_INVOKABLE void printReceivedPhoto()
    {
        const QString path = writePhotoFile(freshDir(QStringLiteral("photo-%1").arg(++m_photos)) +
                                                QStringLiteral("/photo.jpg"),
                                            1200, 1800);
        QList<Photo> photos;
        photos.append(makePhoto(QStringLiteral("r%1").arg(m_photos), path, 1200, 1800));
        PrintOptions options;
        options.manual = true;
        auto run = [](PrintController *print, QList<Photo> photos, PrintOptions options) -> QCoro::Task<void> {
            try {
                co_await print->print(photos, 1, options);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "print failed: %s\n", e.what());
            }
        };
        startDetached(run(m_print, photos, options));
    }

    // A job held in the queue (it counts as queued until released or cancelled).
    Q_INVOKABLE bool holdJob(const QString &queue) const
    {
        const QString path = writePhotoFile(freshDir(QStringLiteral("held")) + QStringLiteral("/held.png"), 60, 90);
        return cupsTool(QStringLiteral("lp"), {QStringLiteral("-d"), queue, QStringLiteral("-H"), QStringLiteral("hold"),
                                               path}) == 0;
    }
    Q_INVOKABLE bool cancelAll(const QString &queue) const
    {
        return cupsTool(QStringLiteral("cancel"), {QStringLiteral("-a"), queue}) == 0;
    }

    // The options of each job the queue captured, in job order.
    Q_INVOKABLE QVariantList capturedOptions(const QString &queue) const
    {
        QVariantList list;
        for (const CapturedJob &job : capturedJobs(queue)) {
            QVariantMap options;
            for (auto it = job.options.begin(); it != job.options.end(); ++it)
                options.insert(it.key(), it.value());
            list.append(options);
        }
        return list;
    }

    Q_INVOKABLE QString tempFile(const QString &name) const
    {
        return freshDir(QStringLiteral("files-") + name) + QLatin1Char('/') + name;
    }
    Q_INVOKABLE void writeFile(const QString &path, const QString &text) const
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(text.toUtf8());
    }
    Q_INVOKABLE QString readFile(const QString &path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QObject *m_providers;
    std::shared_ptr<db::Database> m_db;
    PrintController *m_print;
    int m_photos = 0;
};

// The controllers the views use, over a fresh database and the private cupsd, with
// "halvex_photo" selected.
struct PrinterSetupWorld : StationControllers {
    explicit PrinterSetupWorld(const QString &name)
        : StationControllers(offlineStationOptions())
    {
        using namespace std::chrono_literals;
        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        options.pools.refreshInterval = 300ms;
        openDatabase(name);
        startRemoteConfig(name, db::Json::object());
        startPrinting(QStringLiteral("2.4.1.57"));
        await(startPools());
        print->selectedPrinter.set(Printer{.name = QStringLiteral("halvex_photo")});
    }

    static PrinterSetupWorld make(const QString &name) { return PrinterSetupWorld(name); }

    // Hands the controllers to a provider scope as start-up does.
    template<typename Scope>
    void bindTo(Scope &scope) const
    {
        auto print = this->print;
        auto pools = this->pools;
        scope.bindObject(QStringLiteral("printController"), print, [print] { print->dispose(); });
        scope.bindObject(QStringLiteral("printPoolController"), pools, [pools] { pools->dispose(); });
        scope.bindObject(QStringLiteral("remoteConfig"), remote);
        scope.bindDatabase(db);
    }

    void close() { dispose(); }
};

} // namespace halvex::test
