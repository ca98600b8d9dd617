#pragma once

// The local web server: binds the chosen port (80 when none is chosen), else 80, else 8080,
// serves the IPP endpoint, the REST API and the browser interface through one handler chain,
// announces itself over DNS-SD, has the computer's host name registered, keeps the emulated
// printers in step with the selected printer and takes the jobs they receive through to
// printed photos.

#include "db/database.h"
#include "ipp/ipp_admission.h"
#include "ipp/ipp_printer_registry.h"
#include "ipp/ipp_request_handler.h"
#include "models/pin_digest.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"
#include "server/http/http_handler.h"
#include "server/http/http_limits.h"
#include "server/ipp_job_intake.h"
#include "server/pin_lockout.h"
#include "server/routes/sse_handler.h"
#include "server/static_files.h"
#include "server/web_pin_check.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace halvex {

class ConnectionTypeSource;
class DevicesController;
class DnsSdService;
class EventsController;
class PelloraApiController;
class PhotoController;
class PrintController;

namespace http {
class HttpServer;
}

// A port the server cannot move to (taken, not permitted); what() is the reason, said as
// "Port 81 unavailable (already in use)". Nothing changed.
class PortUnavailableError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class WebServerController : public QObject
{
    Q_OBJECT
    /// Whether the server is bound and serving.
    Q_PROPERTY(bool isRunning READ running NOTIFY isRunningChanged)
    /// The port bound last (8080 before the first start, or the stored port).
    Q_PROPERTY(int port READ currentPort NOTIFY portChanged)
    /// The text of the last start failure; empty after a successful start.
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    /// The web PIN's number of digits, 0 when none is set (the PIN itself is never shown).
    Q_PROPERTY(int pinLength READ pinLength NOTIFY pinChanged)
    /// Whether a web PIN is set.
    Q_PROPERTY(bool hasPinEnabled READ hasPinEnabled NOTIFY pinChanged)
    /// The browser interface's address by host name, or empty.
    Q_PROPERTY(QString localUrl READ localUrl NOTIFY localUrlChanged)
    /// Open event streams.
    Q_PROPERTY(int sseClientCount READ currentSseClientCount NOTIFY sseClientCountChanged)

public:
    // --- what the views call (answers finish as PendingOperation) ------------------------

    // Stops and starts the server again.
    Q_INVOKABLE halvex::PendingOperation *restart();
    // Moves a running server to the port and stores it as the choice (fails, changing
    // nothing, when the port cannot be bound).
    Q_INVOKABLE halvex::PendingOperation *setPort(int port);
    // Sets the web PIN; an empty one removes it.
    Q_INVOKABLE halvex::PendingOperation *setPin(const QString &pin);
    // "http://<address>:<port>" for every IPv4 address that is not loopback (a list of text).
    Q_INVOKABLE halvex::PendingOperation *getNetworkUrls();

    static inline const QString settingsStore = QStringLiteral("settings");
    static inline const QString portKey = QStringLiteral("server_port");
    static inline const QString pinKey = QStringLiteral("server_pin");
    static constexpr int kDefaultPort = 8080;

    // Named arguments of create. Controllers are owned elsewhere (the provider scope) and may
    // be null where one does not exist.
    struct Collaborators {
        PelloraApiController *apiController = nullptr;
        std::shared_ptr<db::Database> database;
        DevicesController *devicesController = nullptr;
        EventsController *eventsController = nullptr;
        PhotoController *photoController = nullptr;
        PrintController *printController = nullptr;
    };

    struct Options {
        // The first is the port when none is chosen; all are tried in order when the chosen
        // one cannot be bound: 80, then 8080. Tests give free ports (0 picks any).
        QList<quint16> ports{80, 8080};
        QHostAddress address{QHostAddress::Any};
        // Announce the web service over DNS-SD (through the Avahi daemon).
        bool announce = true;
        std::chrono::milliseconds announceTimeout{10'000};
        std::chrono::milliseconds rateLimitCleanupInterval{300'000};
        std::chrono::milliseconds networkChangeDelay{500};
        // How long each emulated printer's announcement settles before the next.
        std::chrono::milliseconds advertiseSettle{500};
        // The data folder ("pellora" in the documents folder when empty).
        QString dataFolder;
        // Where the browser interface's files are read (the resources when empty).
        AssetReader assets;
        PinClock clock;
        // The network change events while running (the system's interfaces when empty).
        std::function<std::unique_ptr<ConnectionTypeSource>()> networkMonitor;
        http::HttpLimits limits;
        // How long a print job waits for its turn before it is answered server-error-busy.
        std::chrono::milliseconds ippQueueWait = IppAdmission::kDefaultWait;
        IppIntakeLimits intakeLimits;
        // The event stream's cap, timings and per-stream backlog.
        SseOptions sse;
    };

    // Reads "server_port" and "server_pin", builds the controller and loads the browser
    // interface's files. A PIN stored as text (before it was kept as a digest) is replaced
    // by its digest. A failing store read fails the factory.
    static QCoro::Task<std::unique_ptr<WebServerController>> create(Collaborators collaborators);
    static QCoro::Task<std::unique_ptr<WebServerController>> create(Collaborators collaborators, Options options);
    ~WebServerController() override;

    // Binds and serves; never throws (a failure lands in `error`, and nothing stays bound).
    QCoro::Task<void> start();
    // Stops serving and every announcement.
    QCoro::Task<void> stop();
    QCoro::Task<void> restartAsync();
    // Ends the controller for good (stopping is started, not awaited).
    void dispose();

    // Makes the port the chosen one. A running server binds it first and lets go of its old
    // port only then; a port it cannot bind throws PortUnavailableError and changes nothing.
    // A stopped server only stores it. The chosen port, already served, does nothing.
    QCoro::Task<void> setPortAsync(int port);
    // Sets the PIN for the next request on; none or empty removes it. Only its digest is
    // stored ("server_pin"); the PIN is kept in memory for this run, so requests offering it
    // are not verified again.
    QCoro::Task<void> setPinAsync(std::optional<QString> pin);

    [[nodiscard]] bool hasPinEnabled() const;
    [[nodiscard]] int pinLength() const { return pin.get() ? pin.get()->length : 0; }
    [[nodiscard]] WebPinCheck &pinCheck() { return *m_pinCheck; }
    [[nodiscard]] QString localUrl() const;
    // "http://<address>:<port>" for every IPv4 address that is not loopback; empty when stopped.
    QCoro::Task<QStringList> getNetworkUrlsAsync();

    // The job intake handed to the IPP endpoint: takes each job in (takeInIppJob) with this
    // server's services and limits; a job that arrives once the server is gone is aborted.
    [[nodiscard]] IppJobIntake ippJobIntake();
    // What that intake works with: this server's controllers and folder.
    [[nodiscard]] IppIntakeServices intakeServices();
    // Where received network print jobs are stored.
    [[nodiscard]] QString airprintFolder() const;

    // The handler chain of one start (built anew each time).
    [[nodiscard]] http::Handler buildHandler();

    [[nodiscard]] IppPrinterRegistry &ippRegistry() { return *m_ippRegistry; }
    [[nodiscard]] PinLockout &rateLimits() { return *m_rateLimits; }
    [[nodiscard]] const WebAssets &webAssets() const { return *m_webAssets; }
    [[nodiscard]] bool isDisposed() const { return m_disposed; }
    [[nodiscard]] bool hasWebServiceBroadcast() const { return bool(m_webServiceBroadcast); }
    [[nodiscard]] const Options &options() const { return m_options; }
    // The address the server listens on (null when stopped).
    [[nodiscard]] QHostAddress boundAddress() const;

    Signal<bool> isRunning{false};
    Signal<int> port{kDefaultPort};
    Signal<std::optional<QString>> error;
    Signal<int> sseClientCount{0};
    // The web PIN's digest, none while no PIN is set.
    Signal<std::optional<PinDigest>> pin;
    Signal<QString> hostLabel{QStringLiteral("pelloraprint")};

Q_SIGNALS:
    void isRunningChanged();
    void portChanged();
    void errorChanged();
    void pinChanged();
    void localUrlChanged();
    void sseClientCountChanged();

private:
    WebServerController(Collaborators collaborators, Options options, std::optional<int> storedPort,
                        std::optional<PinDigest> storedPin);

    [[nodiscard]] bool running() const { return isRunning.get(); }
    [[nodiscard]] int currentPort() const { return port.get(); }
    [[nodiscard]] QString errorText() const { return error.get().value_or(QString()); }
    [[nodiscard]] int currentSseClientCount() const { return sseClientCount.get(); }

    [[nodiscard]] QList<quint16> candidatePorts() const;
    // Starts serving on the server given (already listening), or binds one itself when none.
    QCoro::Task<void> startServing(std::unique_ptr<http::HttpServer> bound);
    // A server listening on the first candidate port that can be bound; throws when none can.
    [[nodiscard]] std::unique_ptr<http::HttpServer> bindCandidatePort();
    QCoro::Task<void> storePort(int value);
    QCoro::Task<void> registerMdnsService();
    QCoro::Task<void> unregisterMdnsService();
    QCoro::Task<void> reconcileIppPrinters();
    void scheduleReconcile();
    void createReconcileEffect();
    void disposeReconcileEffect();
    void subscribeNetworkChanges();
    QCoro::Task<void> onNetworkChanged();
    // Undoes a start: timers, effect, subscription, announcements, then the server.
    QCoro::Task<void> shutDown();

    std::shared_ptr<db::Database> m_database;
    DevicesController *m_devicesController = nullptr;  // not owned
    QPointer<EventsController> m_eventsController;
    QPointer<PhotoController> m_photoController;
    QPointer<PrintController> m_printController;
    QPointer<PelloraApiController> m_apiController;
    Options m_options;
    std::unique_ptr<http::HttpServer> m_server;
    std::shared_ptr<const WebAssets> m_webAssets;
    std::shared_ptr<PinLockout> m_rateLimits;
    std::shared_ptr<WebPinCheck> m_pinCheck;
    QTimer m_rateLimitCleanupTimer;
    bool m_disposed = false;
    // Changes with every stop, so work begun for an earlier start knows it is stale.
    quint64 m_serving = 0;
    std::unique_ptr<IppPrinterRegistry> m_ippRegistry;
    QList<QMetaObject::Connection> m_reconcileEffect;
    // Network print jobs go to the printer in the order they arrived.
    std::shared_ptr<HandOffOrder> m_ippArrivals = std::make_shared<HandOffOrder>();
    bool m_reconcileScheduled = false;
    std::unique_ptr<DnsSdService> m_webServiceBroadcast;
    std::unique_ptr<ConnectionTypeSource> m_connectivitySubscription;
    QString m_dataFolder;
    // The port set through setPort (and stored by it): tried first. A port taken as a fallback
    // at start is never the choice, so the next start tries the chosen one again.
    std::optional<int> m_chosenPort;
    // A port change is under way (binding, then switching): a second one meanwhile is refused.
    bool m_movingPort = false;
    // Jobs from before a restart are looked for once per run.
    bool m_recoveryPlanned = false;
};

} // namespace halvex
