/*
 * Builds a print station in-process and talks to it over loopback HTTP. Constructing a Station
 * opens the database and creates the controllers in dependency order; makeWeb then puts a web
 * server on top of them, and url() turns a path into an address that fetch() can request.
 * Asynchronous steps are driven to completion with await, so tests read as straight-line code. The
 * controllers are handed to each other as raw pointers while Station keeps ownership, which is why
 * its destructor takes them down in reverse.
 */
#pragma once

// What the web server tests share: a station made of the real controllers over a fresh
// database (the printer back-end talks to the private cupsd of tests/support/cupsd-fixture
// when the test runs under it), a stand-in DNS-SD tool so nothing is announced, and a small
// HTTP client for loopback requests.

#include "controllers/events_controller.h"
#include "controllers/photo_controller.h"
#include "controllers/print_controller.h"
#include "ipp/ipp_test_support.h"
#include "platform/connectivity_monitor.h"
#include "print/print_fixture.h"
#include "server/web_server_controller.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace halvex::test {

// The network change events of a test: emitted by hand.
class ManualConnectionSource : public ConnectionTypeSource
{
public:
    [[nodiscard]] QList<ConnectionType> current() const override { return {ConnectionType::ethernet}; }
    // Reports wifi while current() keeps answering ethernet, so the emitted list differs from the
    // one a listener read at first.
    void fire() { Q_EMIT changed({ConnectionType::wifi}); }
};

struct HttpResult {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    // Filled only when no HTTP status arrived, for example on a refused connection. A 404 leaves
    // it empty and shows in status.
    QString error;

    // Names match in any letter case and the first match wins. A missing header and an empty one
    // both give an empty array; hasHeader tells them apart.
    [[nodiscard]] QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    [[nodiscard]] bool hasHeader(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
    // Exceptions are turned off, so a body that is not JSON gives a discarded value, which
    // is_discarded() detects.
    [[nodiscard]] db::Json json() const { return db::Json::parse(body.toStdString(), nullptr, false); }
};

inline HttpResult fetch(const QByteArray &method, const QString &url, const QList<QPair<QByteArray, QByteArray>> &headers = {},
                        const QByteArray &body = {})
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(10000);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    // A custom "HEAD" would make Qt wait for the announced body.
    QNetworkReply *reply = method == "HEAD" ? network.head(request) : network.sendCustomRequest(request, method, body);
    // The reply is passed as a parameter, not captured: a coroutine copies its parameters into its
    // frame, whereas captures live in the lambda object, which is gone after this statement while
    // the task still runs.
    auto task = [](QNetworkReply *r) -> QCoro::Task<void> { co_await qCoro(r).waitForFinished(); }(reply);
    await(std::move(task));
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    // Qt also sets an error for 4xx and 5xx answers, so the status decides whether this was a
    // transport failure.
    if (reply->error() != QNetworkReply::NoError && result.status == 0)
        result.error = reply->errorString();
    reply->deleteLater();
    return result;
}

// A port nobody listens on right now.
inline quint16 freePort()
{
    // Port 0 lets the system choose. The probe closes on return, which releases the port for the
    // caller.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The folder of browser-interface files a test serves: assets/web/<name> under it.
inline QString writeWebAssets(const QString &name, const QMap<QString, QByteArray> &files)
{
    const QString root = freshDir(name);
    // Only this folder is created, so the keys of files must be plain file names without
    // subfolders.
    QDir().mkpath(root + QStringLiteral("/assets/web"));
    for (auto it = files.begin(); it != files.end(); ++it) {
        QFile f(root + QStringLiteral("/assets/web/") + it.key());
        f.open(QIODevice::WriteOnly);
        f.write(it.value());
    }
    return root;
}

// The real controllers of a print station over one fresh database.
class Station
{
public:
    // Without printers, analytics, remote and print stay null, and the photo controller is created
    // with those null pointers.
    explicit Station(const QString &name, bool withPrinters = true)
    {
        // Installed before the database is opened and the controllers are created, so credentials
        // stay in memory during the test.
        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        dataFolder = freshDir(QStringLiteral("data-") + name);
        db = await(db::Database::open(dataFolder + QStringLiteral("/.halvex.db")));
        if (withPrinters) {
            await(Printers::initialize(db));
            analytics = offlineAnalytics(db);
            remote = packagedConfig(db, QStringLiteral("config-") + name, db::Json::object());
            PrintController::Options options;
            // An hour is longer than a test runs, so the periodic poll does not interfere.
            options.pollInterval = std::chrono::hours(1);
            options.handOffDelay = std::chrono::milliseconds(0);
            print = await(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, options));
        }
        events = await(EventsController::create(nullptr, db, dataFolder));
        PhotoController::Options photoOptions;
        photoOptions.dataFolder = dataFolder;
        photoOptions.startTimers = false;
        photos = await(PhotoController::create(remote, nullptr, db, nullptr, events.get(), print.get(), photoOptions));
    }

    // Users go before what they use: the web server holds pointers to the three controllers, and
    // the photo controller to events and print. The database closes last.
    ~Station()
    {
        if (web) {
            await(web->stop());
            web->dispose();
            web.reset();
        }
        if (photos)
            photos->dispose();
        photos.reset();
        if (events)
            events->dispose();
        events.reset();
        if (print)
            print->dispose();
        print.reset();
        if (analytics)
            analytics->dispose();
        await(db->close());
    }

    WebServerController::Options webOptions() const
    {
        WebServerController::Options options;
        // Port 0 again means a system-chosen port; url() reads the real one from the running
        // server.
        options.ports = {0};
        options.address = QHostAddress::LocalHost;
        options.announce = false;
        options.advertiseSettle = std::chrono::milliseconds(0);
        options.dataFolder = dataFolder;
        // Each call makes a new source owned by the server. A test that wants to call fire()
        // replaces this factory with one that keeps a pointer.
        options.networkMonitor = [] { return std::make_unique<ManualConnectionSource>(); };
        return options;
    }

    WebServerController &makeWeb(WebServerController::Options options)
    {
        WebServerController::Collaborators c;
        c.database = db;
        c.eventsController = events.get();
        c.photoController = photos.get();
        c.printController = print.get();
        web = await(WebServerController::create(c, std::move(options)));
        return *web;
    }
    WebServerController &makeWeb() { return makeWeb(webOptions()); }

    // Selects the printer of that name (it must be listed) and waits for its print sizes.
    bool select(const QString &name)
    {
        for (const Printer &p : print->printers.get())
            if (p.name == name)
                print->selectedPrinter.set(p);
        // Catches a name that was not listed, where the loop set nothing and the earlier
        // selection, if any, remains.
        if (!print->selectedPrinter.get() || print->selectedPrinter.get()->name != name)
            return false;
        return waitUntil([&] { return print->printSizes.state() == ResourceState::ready; });
    }

    [[nodiscard]] QString url(const QString &path) const
    {
        // Needs makeWeb first, and a path with its leading slash. The path is inserted last, so a
        // "%20" in it is not taken for a placeholder.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(web->port.get()).arg(path);
    }

    QString dataFolder;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<RemoteConfig> remote;
    std::unique_ptr<PrintController> print;
    std::unique_ptr<EventsController> events;
    std::unique_ptr<PhotoController> photos;
    std::unique_ptr<WebServerController> web;
};

} // namespace halvex::test
