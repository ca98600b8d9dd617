/*
 * Runs the station's web server: binds a port, announces it over mDNS, keeps the virtual IPP
 * printers in step with the selected printer, and stores the port and the PIN. create() reads the
 * stored settings first and builds the controller from them. start() and setPortAsync() lead into
 * startServing(), while stop(), dispose() and a failed start lead into shutDown(). Many methods
 * are coroutines that can be overtaken while they wait, so after a co_await they test a QPointer
 * to the controller, and often m_server or m_serving too, before they touch members again.
 */
#include "server/web_server_controller.h"

#include "server/ipp_job_ids.h"

#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_controller.h"
#include "printing/print_controller.h"
#include "platform/async.h"
#include "platform/connectivity_monitor.h"
#include "platform/log.h"
#include "platform/worker_pool.h"
#include "server/dns_sd_service.h"
#include "server/hostname_registration.h"
#include "server/http/http_server.h"
#include "server/ipp_endpoint.h"
#include "server/ipp_job_recovery.h"
#include "server/request_pipeline.h"
#include "platform/data_paths.h"

#include <QDir>
#include <qcoro/qcorotimer.h>

#include <exception>
#include <limits>

namespace halvex {
namespace {

// Anything but a whole number from 0 to 65535 counts as not stored: 8080 is taken, while 70000,
// "8080" as text and 8080.5 give none, and the constructor then falls back to kDefaultPort.
std::optional<int> readPort(const db::Value &value)
{
    if (value && value->is_number_integer()) {
        const auto v = value->get<qint64>();
        if (v >= 0 && v <= 65535)
            return int(v);
    }
    return std::nullopt;
}

std::optional<QString> readText(const db::Value &value)
{
    if (value && value->is_string())
        return QString::fromStdString(value->get<std::string>());
    return std::nullopt;
}

// The digest of a PIN, made on the worker pool.
QCoro::Task<PinDigest> digestOf(QString pin)
{
    QCoro::Task<PinDigest> digesting = onWorkerPool([pin] { return PinDigest::of(pin); });
    co_return co_await std::move(digesting);
}

// The stored PIN's digest. A PIN kept as text by an earlier version is carried over: its
// digest replaces it in the store. A record that is neither keeps the API closed (no PIN
// matches it) until a PIN is set again at the station.
QCoro::Task<std::optional<PinDigest>> readPinDigest(std::shared_ptr<db::Database> db, db::Value record)
{
    if (!record)
        co_return std::nullopt;
    if (const std::optional<PinDigest> digest = PinDigest::fromJson(*record))
        co_return digest;
    const std::optional<QString> plain = readText(record);
    if (!plain || plain->isEmpty()) {
        log::error(QStringLiteral("[server] The stored web PIN cannot be read; set it again to open the API"));
        // An empty digest and not nullopt, because nullopt would mean that no PIN is set.
        co_return PinDigest();
    }
    QCoro::Task<PinDigest> digesting = digestOf(*plain);
    const PinDigest digest = co_await std::move(digesting);
    // The digest has to be in the store before compact() runs, since it takes the place of the old
    // record there.
    co_await db->put(WebServerController::settingsStore, WebServerController::pinKey, digest.toJson());
    // The file is written by appending: rewritten, it keeps no line with the PIN's text.
    co_await db->compact();
    log::info(QStringLiteral("[server] Web PIN carried over into the settings as a digest"));
    co_return digest;
}

// A task that is already done, for the plain lambda in ippJobIntake(), which must return one even
// when there is nothing to do.
QCoro::Task<void> finished()
{
    co_return;
}

// Why a server could not listen, as the log and a refused port change say it.
QString unavailableReason(const http::HttpServer &server)
{
    switch (server.serverError()) {
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("permission denied");
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("already in use");
    default:
        return server.errorString();
    }
}

// Drops the modes that have no sizes. A map with sizes for one mode and an empty list for another
// gives one pair, and a map of empty lists gives an empty result, on which reconcileIppPrinters()
// leaves the printers alone.
PrintSizesByMode bySizeMode(const PrintSizeMap &map)
{
    PrintSizesByMode result;
    for (const auto &[mode, sizes] : map)
        if (!sizes.isEmpty())
            result.emplace_back(mode, sizes);
    return result;
}

} // namespace

QCoro::Task<std::unique_ptr<WebServerController>> WebServerController::create(Collaborators collaborators)
{
    Options defaults;
    co_return co_await create(std::move(collaborators), std::move(defaults));
}

QCoro::Task<std::unique_ptr<WebServerController>> WebServerController::create(Collaborators collaborators,
                                                                              Options options)
{
    // Thrown inside a coroutine, so the caller meets it when awaiting the task, not at the call
    // itself.
    if (!collaborators.database)
        throw std::invalid_argument("WebServerController needs the database");
    // A copy of its own, because the collaborators are moved into the controller while the
    // database is still needed for the job ids below.
    auto db = collaborators.database;
    const db::Value portRecord = co_await db->get(settingsStore, portKey);
    const db::Value pinRecord = co_await db->get(settingsStore, pinKey);
    const std::optional<int> storedPort = readPort(portRecord);
    QCoro::Task<std::optional<PinDigest>> reading = readPinDigest(db, pinRecord);
    const std::optional<PinDigest> storedPin = co_await std::move(reading);
    std::unique_ptr<WebServerController> controller(
        new WebServerController(std::move(collaborators), std::move(options), storedPort, storedPin));
    // Job ids keep rising across starts: a client asking about its job never reads another's.
    std::shared_ptr<IppJobIds> jobIds = co_await IppJobIds::open(db);
    // The lambda shares ownership of the id source, which therefore lives as long as the registry
    // keeps the lambda.
    controller->m_ippRegistry->setJobIds([jobIds] { return jobIds->next(); });
    // A reader given in the options replaces the application's resources. The constructor has
    // already put an empty map in place, so m_webAssets is not null before this.
    const AssetReader reader = controller->m_options.assets ? controller->m_options.assets : AssetReader(readResourceAsset);
    controller->m_webAssets = std::make_shared<const WebAssets>(loadWebAssets(reader));
    co_return controller;
}

// Members are initialized in the order of their declaration. The rate limits, the registry and the
// data folder read m_options, the parameter being moved from by then, so m_options has to be
// declared before them. The PIN check reads the digest through a QPointer because it is shared
// with the request handlers and may outlive the controller; it then sees no PIN.
WebServerController::WebServerController(Collaborators collaborators, Options options,
                                         std::optional<int> storedPort, std::optional<PinDigest> storedPin)
    : m_database(std::move(collaborators.database))
    , m_devicesController(collaborators.devicesController)
    , m_eventsController(collaborators.eventsController)
    , m_photoController(collaborators.photoController)
    , m_printController(collaborators.printController)
    , m_apiController(collaborators.apiController)
    , m_options(std::move(options))
    , m_webAssets(std::make_shared<const WebAssets>())
    , m_rateLimits(std::make_shared<PinLockout>(m_options.clock))
    , m_pinCheck(std::make_shared<WebPinCheck>(
          [self = QPointer<WebServerController>(this)] { return self ? self->pin.get() : std::nullopt; }))
    , m_ippRegistry(std::make_unique<IppPrinterRegistry>(nullptr, m_options.advertiseSettle))
    , m_dataFolder(m_options.dataFolder.isEmpty() ? dataFolderPath() : m_options.dataFolder)
{
    // The port property shows a number from the start, whereas m_chosenPort stays empty when
    // nothing was stored. candidatePorts() then begins with the ports from the options and not
    // with kDefaultPort.
    port.set(storedPort.value_or(kDefaultPort));
    m_chosenPort = storedPort;
    pin.set(std::move(storedPin));
    m_rateLimitCleanupTimer.setInterval(m_options.rateLimitCleanupInterval);
    connect(&m_rateLimitCleanupTimer, &QTimer::timeout, this, [this] { m_rateLimits->cleanup(); });

    // localUrl() is put together from the running state, the port and the host label, so each of
    // the three also emits localUrlChanged. Its fourth source, the service announcement, emits the
    // signal where it changes.
    connect(&isRunning, &SignalBase::changed, this, &WebServerController::isRunningChanged);
    connect(&isRunning, &SignalBase::changed, this, &WebServerController::localUrlChanged);
    connect(&port, &SignalBase::changed, this, &WebServerController::portChanged);
    connect(&port, &SignalBase::changed, this, &WebServerController::localUrlChanged);
    connect(&error, &SignalBase::changed, this, &WebServerController::errorChanged);
    connect(&pin, &SignalBase::changed, this, &WebServerController::pinChanged);
    connect(&sseClientCount, &SignalBase::changed, this, &WebServerController::sseClientCountChanged);
    connect(&hostLabel, &SignalBase::changed, this, &WebServerController::localUrlChanged);
}

// A destructor cannot await, so the announcements are not withdrawn step by step here; stop() does
// that. The server is stopped before the members go, because its handler holds plain pointers to
// the registry and to this controller.
WebServerController::~WebServerController()
{
    disposeReconcileEffect();
    if (m_server)
        m_server->stop();
}

// True as well for a stored PIN that could not be read, since readPinDigest() then supplies an
// empty digest.
bool WebServerController::hasPinEnabled() const
{
    return pin.get().has_value();
}

QString WebServerController::localUrl() const
{
    // The .local address is given only while the web service is announced. With announcing
    // switched off it stays empty even though the server runs; getNetworkUrlsAsync() does not
    // depend on the announcement.
    if (!isRunning.get() || !m_webServiceBroadcast || !m_webServiceBroadcast->isEstablished())
        return QString();
    if (port.get() == 80)
        return QStringLiteral("http://") + hostLabel.get() + QStringLiteral(".local");
    return QStringLiteral("http://%1.local:%2").arg(hostLabel.get()).arg(port.get());
}

QHostAddress WebServerController::boundAddress() const
{
    return m_server ? m_server->address() : QHostAddress();
}

// Gives one URL for each IPv4 address that is not loopback, or an empty list while the server is
// stopped. A failure to list the interfaces is logged and the caller gets what was gathered, so
// the result may be empty on a running server too.
QCoro::Task<QStringList> WebServerController::getNetworkUrlsAsync()
{
    QStringList urls;
    if (!isRunning.get())
        co_return urls;
    const int current = port.get();
    try {
        for (const InterfaceAddresses &iface : listIPv4Interfaces())
            for (const QHostAddress &address : iface.addresses)
                if (!address.isLoopback())
                    urls.append(QStringLiteral("http://%1:%2").arg(address.toString()).arg(current));
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("Failed to list network interfaces: ") + QString::fromUtf8(e.what()));
    }
    co_return urls;
}

QList<quint16> WebServerController::candidatePorts() const
{
    QList<quint16> ports;
    // The port chosen through setPort comes first, whatever it is; the usual ports follow in
    // case it is taken (the first of them is the port when none is chosen).
    if (m_chosenPort && *m_chosenPort > 0 && *m_chosenPort <= 65535)
        ports.append(quint16(*m_chosenPort));
    // Duplicates are dropped, except for 0, by which a listening socket asks the system for a free
    // port, so that a repeat is a new attempt. With 8080 chosen and 80, 8080, 0, 0 in the options
    // the result is 8080, 80, 0, 0.
    for (quint16 p : m_options.ports)
        if (!ports.contains(p) || p == 0)
            ports.append(p);
    return ports;
}

// Built anew for each server, but the PIN check, the lockout and the assets are the controller's
// own shared objects, so during a port change the old and the new server work on the same ones.
// The plain pointers to this controller, its pin property and the registry require that the server
// is stopped before the controller is gone.
http::Handler WebServerController::buildHandler()
{
    QPointer<WebServerController> self(this);
    ApiContext context;
    context.apiController = m_apiController;
    context.database = m_database;
    context.devicesController = m_devicesController;
    context.eventsController = m_eventsController;
    context.photoController = m_photoController;
    context.printController = m_printController;
    context.webServer = this;
    context.sseClientCount = [self] { return self ? self->sseClientCount.get() : 0; };
    // Dropped after dispose(), so that event streams closing during the shutdown no longer change
    // the property.
    context.setSseClientCount = [self](int count) {
        if (self && !self->m_disposed)
            self->sseClientCount.set(count);
    };
    context.sse = m_options.sse;
    context.pin = m_pinCheck;
    context.pinChanges = &pin;
    PipelineParts parts;
    parts.ipp = ippEndpoint(m_ippRegistry.get(), ippJobIntake(), m_options.ippQueueWait);
    parts.pin = m_pinCheck;
    parts.lockout = m_rateLimits;
    parts.api = buildApiRouter(context).handler();
    parts.assets = m_webAssets;
    // Read at each call, so a changed host label counts without building the handler again.
    parts.hostNames = [self]() -> QStringList {
        return self ? QStringList{self->hostLabel.get()} : QStringList();
    };
    return buildRequestHandler(std::move(parts));
}

QCoro::Task<void> WebServerController::start()
{
    // An empty pointer tells startServing() to find a port itself.
    std::unique_ptr<http::HttpServer> unbound;
    co_await startServing(std::move(unbound));
}

// Returns a server that already listens on the first port to be had, or throws, which
// startServing() turns into the error property. One server object is used for all attempts.
std::unique_ptr<http::HttpServer> WebServerController::bindCandidatePort()
{
    auto candidate = std::make_unique<http::HttpServer>(buildHandler());
    candidate->setLimits(m_options.limits);
    for (quint16 p : candidatePorts()) {
        if (candidate->listen(p, m_options.address)) {
            // The server is asked for its port because p may be 0.
            log::debug(QStringLiteral("Successfully bound to port %1").arg(candidate->port()));
            return candidate;
        }
        // Only a port that is taken or forbidden leads to the next candidate. Another error ends
        // the search at once and carries the server's own error text.
        const auto kind = candidate->serverError();
        if (kind == QAbstractSocket::SocketAccessError || kind == QAbstractSocket::AddressInUseError) {
            log::debug(QStringLiteral("Port %1 unavailable (%2), trying next...").arg(p).arg(unavailableReason(*candidate)));
            continue;
        }
        throw std::runtime_error(candidate->errorString().toStdString());
    }
    throw std::runtime_error("Failed to bind to any port");
}

// Brings the server up in a fixed order: plan the recovery of old jobs, bind, set the properties,
// announce, watch the network, run the recovery. `bound` is a server that already listens, handed
// over by setPortAsync(), or empty. It is dropped if a server is running or the controller is
// disposed.
QCoro::Task<void> WebServerController::startServing(std::unique_ptr<http::HttpServer> bound)
{
    QPointer<WebServerController> self(this);
    if (m_server) {
        log::debug(QStringLiteral("Web server already running"));
        co_return;
    }
    if (m_disposed)
        co_return;

    // Carried out of the try block because the clean-up has to await shutDown(), and C++ allows no
    // co_await inside a catch handler.
    std::optional<QString> failure;
    http::HttpServer *server = nullptr;
    std::optional<IppRecoveryPlan> recovery;
    if (!m_recoveryPlanned) {
        // Before the server listens, so that no new job's files are taken for leftovers.
        m_recoveryPlanned = true;
        try {
            auto db = m_database;
            QCoro::Task<IppRecoveryPlan> planning = planIppRecovery(db, airprintFolder(), nowMicros(), &cups::allJobTitles);
            recovery = co_await std::move(planning);
        } catch (const std::exception &e) {
            log::error(QStringLiteral("[IPP] Taking up jobs from before the restart failed: ") + QString::fromUtf8(e.what()));
        }
        // During the planning the controller may have been destroyed or disposed, or another start
        // may have bound a server.
        if (!self || m_server || m_disposed)
            co_return;
    }
    try {
        m_server = bound ? std::move(bound) : bindCandidatePort();
        // Kept as a mark of identity: after a wait, comparing it with m_server tells whether this
        // start's server is still the one in place.
        server = m_server.get();
        // Can differ from the port that was asked for, through a fallback or port 0. The port
        // property follows it, m_chosenPort does not.
        const int boundPort = server->port();
        port.set(boundPort);
        isRunning.set(true);
        error.set(std::nullopt);
        // The emulated printers answer as soon as the port is bound; the announcements
        // (web service, printers, host name) follow in their own time.
        createReconcileEffect();

        // The bound port is not stored: a fallback taken now is no choice of the operator's.
        m_rateLimitCleanupTimer.start();
        log::debug(QStringLiteral("Web server running at http://%1:%2").arg(server->address().toString()).arg(boundPort));

        co_await registerMdnsService();
        if (!self || m_server.get() != server)
            co_return;

        // Subscribed only after the first announcement has ended, so a network change cannot
        // withdraw it halfway.
        subscribeNetworkChanges();
        // Comes after registerMdnsService(), which has reconciled the virtual printers by then:
        // entryFor looks the old jobs' printers up in the registry. It runs detached, so the start
        // does not wait for it.
        if (recovery && !recovery->isEmpty()) {
            QPointer<WebServerController> owner(this);
            auto entryFor = [owner](const QString &key) -> std::optional<VirtualPrinterEntry> {
                return owner ? owner->ippRegistry().entry(key) : std::nullopt;
            };
            startDetached(runIppRecovery(std::move(*recovery), intakeServices(), entryFor, m_options.intakeLimits));
        }
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    if (!failure || !self)
        co_return;
    // Nothing may keep serving while the controller says it is stopped.
    if (server && m_server.get() == server)
        co_await shutDown();
    if (!self)
        co_return;
    // Set after the shutdown, so whoever sees the error finds the server already gone.
    if (!m_disposed) {
        error.set(failure);
        isRunning.set(false);
    }
    log::error(QStringLiteral("Failed to start web server: ") + *failure);
}

QCoro::Task<void> WebServerController::storePort(int value)
{
    // This copy keeps the database alive until the write has ended, even if the controller is
    // destroyed meanwhile.
    auto db = m_database;
    co_await db->put(settingsStore, portKey, db::Json(value));
}

// Announces the web service, then the virtual printers, then the host name. Failures of the first
// and the last are logged and the server goes on; an exception from the printers reaches the
// caller, and startServing() treats it as a failed start.
QCoro::Task<void> WebServerController::registerMdnsService()
{
    QPointer<WebServerController> self(this);
    const quint64 serving = m_serving;
    // shutDown() raises m_serving, so an announcement begun at 3 finds 4 after a stop and gives
    // up, even when a new server has started since. `self` is tested first because m_serving
    // belongs to the controller.
    const auto stale = [&] { return !self || serving != m_serving; };
    // Read once, so the web service and the host name carry the same label even if it changes
    // between the waits.
    const QString label = hostLabel.get();
    if (m_options.announce) {
        auto broadcast = std::make_unique<DnsSdService>();
        try {
            co_await broadcast->start(label, QStringLiteral("_http._tcp"), quint16(port.get()), {},
                                      m_options.announceTimeout);
            if (stale())
                co_return;  // stopped meanwhile: the announcement goes with `broadcast`
            m_webServiceBroadcast = std::move(broadcast);
            // Lost while the Avahi daemon restarts, back when it is announced again.
            connect(m_webServiceBroadcast.get(), &DnsSdService::stateChanged, this, [this, label] {
                log::debug(m_webServiceBroadcast && m_webServiceBroadcast->isEstablished()
                               ? QStringLiteral("mDNS service registered again: ") + label + QStringLiteral("._http._tcp.local")
                               : QStringLiteral("mDNS service lost, waiting for the daemon"));
                Q_EMIT localUrlChanged();
            });
            Q_EMIT localUrlChanged();
            log::debug(QStringLiteral("mDNS service registered: ") + label + QStringLiteral("._http._tcp.local"));
        } catch (const std::exception &e) {
            if (stale())
                co_return;
            log::debug(QStringLiteral("Failed to register mDNS service: ") + QString::fromUtf8(e.what()));
            m_webServiceBroadcast.reset();
            Q_EMIT localUrlChanged();
        }
    }

    // Runs even when announcing is off: the option covers the web service alone.
    co_await reconcileIppPrinters();
    if (stale())
        co_return;

    try {
        const std::optional<QString> address = co_await MDNSHostname::getPrimaryIPv4();
        if (stale())
            co_return;
        bool registered = false;
        // No address means no network at the moment. The host name is then skipped, and a later
        // network change brings another attempt through onNetworkChanged().
        if (address) {
            const bool answered = co_await MDNSHostname::registerHostname(label, *address);
            registered = answered;
        }
        if (!address) {
            log::debug(QStringLiteral("No network IP found for mDNS hostname registration"));
        } else if (registered) {
            log::debug(QStringLiteral("mDNS hostname registered: %1.local -> %2").arg(label, *address));
        } else {
            log::debug(QStringLiteral("mDNS hostname registration failed (service discovery still works)"));
        }
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("Error registering mDNS hostname: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> WebServerController::unregisterMdnsService()
{
    QPointer<WebServerController> self(this);
    co_await m_ippRegistry->stopAll();
    if (!self)
        co_return;
    co_await MDNSHostname::unregisterHostname();
    if (!self)
        co_return;
    if (m_webServiceBroadcast) {
        // Moved out before the wait, which makes localUrl() empty at once and leaves the member
        // free for a new announcement. The local pointer also keeps the service alive until stop()
        // has ended.
        std::unique_ptr<DnsSdService> broadcast = std::move(m_webServiceBroadcast);
        Q_EMIT localUrlChanged();
        try {
            co_await broadcast->stop();
            log::debug(QStringLiteral("mDNS service unregistered"));
        } catch (const std::exception &e) {
            log::debug(QStringLiteral("Error unregistering mDNS service: ") + QString::fromUtf8(e.what()));
        }
    }
}

// Hands the selected printer's sizes to the registry. Where something is lacking (a running
// server, a selected printer, loaded sizes, at least one size) it returns without touching the
// registry, and the printers announced before stay as they are.
QCoro::Task<void> WebServerController::reconcileIppPrinters()
{
    QPointer<WebServerController> self(this);
    PrintController *printer = m_printController;
    if (m_disposed || !isRunning.get() || !printer)
        co_return;
    const std::optional<Printer> selected = printer->selectedPrinter.get();
    if (!selected)
        co_return;
    // A load in progress reports its end through the effect; the old printer's sizes must
    // not be advertised under the new printer meanwhile.
    if (printer->printSizes.state() != ResourceState::ready || !printer->printSizes.value())
        co_return;
    PrintSizesByMode sizes = bySizeMode(*printer->printSizes.value());
    if (sizes.empty())
        co_return;
    co_await m_ippRegistry->reconcile(std::move(sizes), hostLabel.get(), port.get(), selected->name);
}

// Gathers changes into one run from the event loop. If the selected printer and its sizes change
// together, both call this, the second finds the flag set, and a single reconcile sees the final
// state of both.
void WebServerController::scheduleReconcile()
{
    if (m_reconcileScheduled)
        return;
    m_reconcileScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work begins, so a change arriving during the reconcile schedules
        // another run and is not lost.
        m_reconcileScheduled = false;
        // An empty list means the effect was disposed after the timer was set.
        if (m_reconcileEffect.isEmpty())
            return;
        startDetached(reconcileIppPrinters(), QStringLiteral("[IPP] Failed to update the virtual printers: "));
    });
}

void WebServerController::createReconcileEffect()
{
    // A restart would otherwise leave the old connections beside the new ones.
    disposeReconcileEffect();
    PrintController *printer = m_printController;
    if (!printer)
        return;
    m_reconcileEffect.append(onChange(printer->printSizes, this, [this] { scheduleReconcile(); }));
    m_reconcileEffect.append(onChange(printer->selectedPrinter, this, [this] { scheduleReconcile(); }));
    // The first run does not wait for a change: the printer may have been selected long before the
    // server started.
    scheduleReconcile();
}

void WebServerController::disposeReconcileEffect()
{
    for (const auto &connection : std::as_const(m_reconcileEffect))
        disconnect(connection);
    m_reconcileEffect.clear();
}

void WebServerController::subscribeNetworkChanges()
{
    m_connectivitySubscription = m_options.networkMonitor ? m_options.networkMonitor()
                                                          : std::make_unique<InterfaceConnectionSource>();
    // The factory in the options may return null, which means that network changes are not
    // watched.
    if (!m_connectivitySubscription)
        return;
    connect(m_connectivitySubscription.get(), &ConnectionTypeSource::changed, this,
            [this] { startDetached(onNetworkChanged(), QStringLiteral("Error re-registering mDNS: ")); });
}

// Withdraws the announcements, waits for networkChangeDelay and announces again, while the server
// itself goes on listening.
QCoro::Task<void> WebServerController::onNetworkChanged()
{
    QPointer<WebServerController> self(this);
    if (!m_server || m_disposed)
        co_return;
    http::HttpServer *server = m_server.get();
    log::debug(QStringLiteral("Network changed, re-registering mDNS..."));
    co_await unregisterMdnsService();
    if (!self)
        co_return;
    co_await QCoro::sleepFor(m_options.networkChangeDelay);
    // After a stop or a restart during the delay there is nothing to do here: a new server makes
    // its own announcements.
    if (!self || m_disposed || m_server.get() != server)
        co_return;
    co_await registerMdnsService();
}

// Takes everything down, announcements before the socket, so the port still answers while clients
// can find it. It can be called with no server running.
QCoro::Task<void> WebServerController::shutDown()
{
    QPointer<WebServerController> self(this);
    // Comes first, so that a registerMdnsService() waiting at this moment finds itself out of date
    // when it resumes.
    ++m_serving;
    m_rateLimitCleanupTimer.stop();
    m_rateLimits->clear();
    disposeReconcileEffect();
    // Dropped before the withdrawal, or a network change during the wait could announce everything
    // again.
    m_connectivitySubscription.reset();
    co_await unregisterMdnsService();
    if (!self)
        co_return;
    // Tested again after the wait, as another shutDown() may have removed the server meanwhile.
    if (m_server) {
        m_server->stop();
        m_server.reset();
        if (!m_disposed)
            isRunning.set(false);
        log::debug(QStringLiteral("Web server stopped"));
    }
}

QCoro::Task<void> WebServerController::stop()
{
    co_await shutDown();
}

QCoro::Task<void> WebServerController::restartAsync()
{
    QPointer<WebServerController> self(this);
    // Awaited to its end, because startServing() returns at once while m_server is still set.
    co_await stop();
    if (!self)
        co_return;
    co_await start();
}

// Final: once m_disposed is set, startServing() refuses to start. The shutdown runs detached, so
// the server may still be up when this returns; await stop() to know when it has ended.
void WebServerController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    disposeReconcileEffect();
    startDetached(stop(), QStringLiteral("Error stopping web server: "));
}

QCoro::Task<void> WebServerController::setPortAsync(int value)
{
    QPointer<WebServerController> self(this);
    // 0 is refused here, although the ports in the options may contain it.
    if (value < 1 || value > 65535)
        throw std::invalid_argument("Invalid port number");
    // Both have to agree. With 8080 chosen but 8081 serving as a fallback, asking for 8080 again
    // must go on and try to move, while asking for 8081 only makes it the choice below.
    if (m_chosenPort == value && port.get() == value)
        co_return;
    if (m_movingPort)
        throw PortUnavailableError(
            QStringLiteral("Port %1 unavailable (another port change is under way)").arg(value).toStdString());
    if (!m_server || value == port.get()) {
        // Stopped, or serving there already: only the choice is stored.
        port.set(value);
        m_chosenPort = value;
        co_await storePort(value);
        co_return;
    }

    // The new port is bound while the old one still serves: a port that cannot be had
    // leaves the station where it is, and the caller is told why.
    auto candidate = std::make_unique<http::HttpServer>(buildHandler());
    candidate->setLimits(m_options.limits);
    if (!candidate->listen(quint16(value), m_options.address)) {
        const QString reason = QStringLiteral("Port %1 unavailable (%2)").arg(value).arg(unavailableReason(*candidate));
        log::debug(reason + QStringLiteral(", staying on port %1").arg(port.get()));
        throw PortUnavailableError(reason.toStdString());
    }
    log::debug(QStringLiteral("Successfully bound to port %1").arg(candidate->port()));
    // There is no wait between the test of this flag and this line, so two calls cannot both pass.
    // Set after the bind, it needs no clearing when the port is refused.
    m_movingPort = true;
    // Kept until the controller is known to exist and the flag is cleared. Rethrowing then
    // destroys the candidate, and the old server goes on serving on its port.
    std::exception_ptr storeFailure;
    try {
        co_await storePort(value);
    } catch (...) {
        storeFailure = std::current_exception();
    }
    if (!self)
        co_return;
    if (storeFailure) {
        m_movingPort = false;
        std::rethrow_exception(storeFailure);
    }
    // Changed only once the port is stored, so the choice in memory and the one in the store
    // agree.
    port.set(value);
    m_chosenPort = value;
    co_await shutDown();
    if (!self)
        co_return;
    // The candidate has been listening all along, so the port cannot be lost to another program
    // between the two servers.
    co_await startServing(std::move(candidate));
    if (self)
        m_movingPort = false;
}

// Sets the PIN, or removes it when the value is empty or absent. With "1234" in force, setting
// "1234" again keeps the digest and the guard's memory, while "5678" makes a new digest and has
// the guard forget.
QCoro::Task<void> WebServerController::setPinAsync(std::optional<QString> value)
{
    QPointer<WebServerController> self(this);
    auto db = m_database;
    if (!value || value->isEmpty()) {
        if (pin.get())
            m_rateLimits->guard().forgetTrusted();
        pin.set(std::nullopt);
        co_await db->remove(settingsStore, pinKey);
        co_return;
    }
    const std::optional<PinDigest> old = pin.get();
    // The remembered PIN spares the slow verification; only an entry that is not remembered goes
    // to the worker pool.
    bool same = m_pinCheck->isKnown(*value);
    if (!same && old) {
        QCoro::Task<bool> verifying = m_pinCheck->verify(*value);
        same = co_await std::move(verifying);
        if (!self)
            co_return;
    }
    PinDigest digest;
    if (same) {
        // `old` has a value here: isKnown() and verify() both need a current digest to succeed,
        // and verify() turns down a match whose digest changed while it ran.
        digest = *old;
    } else {
        // Whoever knew the old PIN is held back by the guard like anyone else.
        m_rateLimits->guard().forgetTrusted();
        QCoro::Task<PinDigest> digesting = digestOf(*value);
        digest = co_await std::move(digesting);
        if (!self)
            co_return;
    }
    // Known before it is announced: the event streams that present it go on.
    m_pinCheck->know(*value, digest);
    pin.set(digest);
    // Written last: the new PIN is already in force in this run, even if the write fails.
    co_await db->put(settingsStore, pinKey, digest.toJson());
}

// Bundles what taking in a job needs from the controllers, for new jobs as well as recovered ones.
// The controllers are held through QPointers, since a job can outlast them: a missing one gives no
// selected printer, or an exception from the other calls.
IppIntakeServices WebServerController::intakeServices()
{
    IppIntakeServices services;
    QPointer<PrintController> printer = m_printController;
    QPointer<EventsController> events = m_eventsController;
    QPointer<PhotoController> photos = m_photoController;
    services.selectedPrinter = [printer]() -> std::optional<Printer> {
        return printer ? printer->selectedPrinter.get() : std::nullopt;
    };
    // A coroutine lambda keeps its captures in the lambda object and not in the coroutine's frame,
    // so the services have to outlive the tasks they return. The same holds for the two below.
    services.ensureAirPrint = [events]() -> QCoro::Task<void> {
        if (!events)
            throw std::runtime_error("the events controller is gone");
        co_await events->ensureAirPrint();
    };
    services.addPhoto = [photos](Photo photo) -> QCoro::Task<bool> {
        if (!photos)
            throw std::runtime_error("the photo controller is gone");
        co_return co_await photos->addPhoto(std::move(photo));
    };
    services.print = [printer](QList<Photo> list, int copies, PrintOptions options) -> QCoro::Task<void> {
        if (!printer)
            throw std::runtime_error("the print controller is gone");
        co_await printer->print(std::move(list), copies, std::move(options));
    };
    services.airprintFolder = airprintFolder();
    services.arrivals = m_ippArrivals;
    return services;
}

// The one folder for job files: new jobs are given it through intakeServices(), and
// planIppRecovery() looks there for those left over.
QString WebServerController::airprintFolder() const
{
    return QDir(m_dataFolder).filePath(QStringLiteral("airprint"));
}

IppJobIntake WebServerController::ippJobIntake()
{
    QPointer<WebServerController> self(this);
    // A plain lambda that returns a task, so its capture is used only during the call. The
    // services are made afresh for each job; once the controller is gone the job is aborted and
    // not left open.
    return [self](IppJobPtr job, std::optional<VirtualPrinterEntry> entry) -> QCoro::Task<void> {
        if (!self) {
            job->abort();
            return finished();
        }
        return takeInIppJob(self->intakeServices(), std::move(job), std::move(entry), self->m_options.intakeLimits);
    };
}

} // namespace halvex
