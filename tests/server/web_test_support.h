#pragma once

// What the web server tests share: a station made of the real controllers over a fresh
// database (the printer back-end talks to the private cupsd of tests/support/cupsd-fixture
// when the test runs under it), a stand-in DNS-SD tool so nothing is announced, and a small
// HTTP client for loopback requests.

#include "sources/devices_mdns.h"
#include "ipp/ipp_test_support.h"
#include "platform/connectivity_monitor.h"
#include "server/web_server_controller.h"
#include "support/halvex_program.h"
#include "support/loopback_web.h"
#include "support/station_controllers.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QTcpSocket>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

#include <memory>

namespace halvex::test {

// The network change events of a test: emitted by hand.
class ManualConnectionSource : public ConnectionTypeSource
{
public:
    [[nodiscard]] QList<ConnectionType> current() const override { return {ConnectionType::ethernet}; }
    void fire() { Q_EMIT changed({ConnectionType::wifi}); }
};

struct HttpResult {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QString error;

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
    auto task = [](QNetworkReply *r) -> QCoro::Task<void> { co_await qCoro(r).waitForFinished(); }(reply);
    await(std::move(task));
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    if (reply->error() != QNetworkReply::NoError && result.status == 0)
        result.error = reply->errorString();
    reply->deleteLater();
    return result;
}

// One request on a fresh connection from `from` (an address of 127.0.0.0/8) to the loopback
// port: the whole answer (its Content-Length body included), or what came before the server
// closed.
inline QByteArray rawRequestFrom(const QHostAddress &from, quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.bind(from);
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, std::chrono::seconds(10)))
        return {};
    socket.write(request);
    QByteArray data;
    waitUntil(
        [&] {
            data += socket.readAll();
            const qsizetype end = data.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = data.left(end).toLower();
                const qsizetype at = head.indexOf("content-length:");
                const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                if (data.size() >= end + 4 + length)
                    return true;
            }
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        std::chrono::seconds(20));
    return data;
}

// The body of a raw answer.
inline QByteArray rawBody(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

// The folder of browser-interface files a test serves: assets/web/<name> under it.
inline QString writeWebAssets(const QString &name, const QMap<QString, QByteArray> &files)
{
    const QString root = freshDir(name);
    QDir().mkpath(root + QStringLiteral("/assets/web"));
    for (auto it = files.begin(); it != files.end(); ++it) {
        QFile f(root + QStringLiteral("/assets/web/") + it.key());
        f.open(QIODevice::WriteOnly);
        f.write(it.value());
    }
    return root;
}

// An mDNS client that finds nothing, after a short while (so a discovery is seen running).
class QuietMdns : public MdnsQueryClient
{
public:
    void start() override {}
    QCoro::Task<QList<PtrAnswer>> lookupPtr(QString, std::chrono::milliseconds, std::chrono::milliseconds,
                                            bool *timedOut) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        if (timedOut)
            *timedOut = false;
        co_return QList<PtrAnswer>{};
    }
    QCoro::Task<QList<SrvResource>> lookupSrv(PtrAnswer, std::chrono::milliseconds) override
    {
        co_return QList<SrvResource>{};
    }
    QCoro::Task<AddressResource> lookupAddress(QString, std::chrono::milliseconds) override
    {
        throw MdnsError("no answer in time");
        co_return AddressResource{};
    }
    void stop() override {}
};

// The real controllers of a print station over one fresh database, and its web server.
class Station : public StationControllers
{
public:
    explicit Station(const QString &name, bool withPrinters = true)
    {
        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        openDatabase(name);
        if (withPrinters) {
            startRemoteConfig(name, db::Json::object());
            startPrinting();
        }
        // The cloud account and the devices come later, if at all (makeApi, makeDevices).
        await(startEvents());
        options.photos.startTimers = false;
        await(startPhotos());
    }

    ~Station() { dispose(); }

    WebServerController::Options webOptions() const
    {
        WebServerController::Options loopback = loopbackWebOptions(dataFolder);
        loopback.networkMonitor = [] { return std::make_unique<ManualConnectionSource>(); };
        return loopback;
    }

    WebServerController &makeWeb(WebServerController::Options webOptions)
    {
        await(startWebServer(std::move(webOptions)));
        return *web;
    }
    WebServerController &makeWeb() { return makeWeb(webOptions()); }

    // Selects the printer of that name (it must be listed) and waits for its print sizes.
    bool select(const QString &name) { return selectPrinter(name); }

    // The cloud account controller over the given cloud base address (before makeWeb).
    PelloraApiController &makeApi(const QString &baseUrl)
    {
        options.cloudUrl = baseUrl;
        await(startCloudAccount(QStringLiteral("device-uuid-web")));
        return *api;
    }

    // The devices controller, kept off every network: nothing starts by itself, no interface
    // to sweep, no USB, every connection and check refused, DNS-SD answers nothing (before makeWeb).
    DevicesController &makeDevices()
    {
        DevicesController::Options &quiet = options.devices;
        quiet.autoStart = false;
        quiet.usbShimPath = QStringLiteral("/nonexistent/libusbmux_shim.so");
        quiet.listInterfaces = [] { return QList<SystemInterface>{}; };
        quiet.connector = [](QString, quint16, std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; };
        quiet.httpCheck = [](QString, int) -> QCoro::Task<bool> { co_return false; };
        quiet.mdnsClient = []() -> std::unique_ptr<MdnsQueryClient> { return std::make_unique<QuietMdns>(); };
        await(startDevices());
        return *devices;
    }

    [[nodiscard]] QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(web->port.get()).arg(path);
    }
};

} // namespace halvex::test
