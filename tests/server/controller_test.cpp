// The web server controller over real sockets and the real print controller (private
// cupsd): binding and its failures, the stored port and PIN, the emulated printers that
// follow the selected printer, network changes, the host-name channel and disposal. The
// emulated printers' DNS-SD tool is a stand-in, and the web service is announced only where
// no Avahi daemon can be reached, so nothing leaves this machine.

#include "ipp/ipp_codec.h"
#include "platform/log.h"
#include "platform/method_channel.h"
#include "server/hostname_registration.h"
#include "web_test_support.h"

#include <QTcpSocket>
#include <QTest>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <algorithm>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

// Whether something listens on the port of the loopback address. The system completes the
// handshake for a listening socket by itself, so this blocking connect works even though the
// server shares the test's thread and cannot run meanwhile.
bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(2000);
}

// Reads the operator's choice from the database, which may differ from the port being served. A
// missing record and one that is not an integer both give nullopt.
std::optional<int> storedPort(Station &station)
{
    const db::Value v = await(station.db->get(WebServerController::settingsStore, WebServerController::portKey));
    return v && v->is_number_integer() ? std::optional<int>(v->get<int>()) : std::nullopt;
}

// Each test changes the options it needs and then makes its controller from them, so the fixture
// creates the station but no web server.
class ControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
        // The stand-in ends with this test program even when it is not stopped.
        installStubAdvertiser(QStringLiteral("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n"));
        // The station takes the name of the running test, which gives each test a station name of
        // its own.
        station = std::make_unique<Station>(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    void TearDown() override
    {
        // The station goes first, so that a server still running can use the channel handler and
        // the interface list while it ends. Both are global and may refer to this fixture, so they
        // are reset before the next test. After a skipped SetUp the station is null and the reset
        // does nothing.
        station.reset();
        MethodChannel::setMethodCallHandler(MDNSHostname::channelName, {});
        setInterfaceLister({});
    }

    // The station's web options with a network monitor that the test controls. The factory runs
    // when the controller subscribes, not here.
    WebServerController::Options options()
    {
        auto o = station->webOptions();
        o.networkMonitor = [this] {
            auto source = std::make_unique<ManualConnectionSource>();
            // The controller will own the source; the fixture keeps only an observing pointer,
            // taken before ownership is handed over.
            network = source.get();
            ++monitorsMade;
            return source;
        };
        return o;
    }

    std::unique_ptr<Station> station;
    QList<QString> calls;  // the host side's view of the host-name channel
    // Becomes null by itself when the controller destroys the source, which is how a test sees
    // that the subscription has ended.
    QPointer<ManualConnectionSource> network;
    // Counts the calls of the factory, so a test can tell that no subscription was made before the
    // start.
    int monitorsMade = 0;
};

TEST_F(ControllerTest, StartBindsServesAndStopsStoringNothing)
{
    WebServerController &web = station->makeWeb(options());
    EXPECT_EQ(web.port.get(), 8080);  // before any start, nothing stored
    EXPECT_FALSE(web.isRunning.get());

    log::ScopedLogCapture capture;
    await(web.start());
    ASSERT_TRUE(web.isRunning.get()) << web.error.get().value_or(QString()).toStdString();
    const int port = web.port.get();
    // The port property must hold the number that was really bound, even where the options ask for
    // any port with 0.
    EXPECT_NE(port, 0);
    EXPECT_EQ(web.error.get(), std::nullopt);
    EXPECT_EQ(storedPort(*station), std::nullopt);  // the port bound is no choice of the operator's
    EXPECT_TRUE(capture.contains(QStringLiteral("Successfully bound to port %1").arg(port)));
    EXPECT_TRUE(capture.contains(QStringLiteral("Web server running at http://127.0.0.1:%1").arg(port)));
    EXPECT_EQ(fetch("GET", station->url(QStringLiteral("/"))).status, 200);  // the index page

    capture.clear();
    // A second start is no error: it logs the fact and leaves the running server on its port.
    await(web.start());
    EXPECT_TRUE(capture.contains(QStringLiteral("Web server already running")));
    EXPECT_EQ(web.port.get(), port);

    await(web.stop());
    EXPECT_FALSE(web.isRunning.get());
    EXPECT_TRUE(capture.contains(QStringLiteral("Web server stopped")));
    // The listening socket has to be closed by the time stop() has been awaited; there is no grace
    // period here.
    EXPECT_FALSE(accepts(quint16(port)));
    await(web.start());  // a stopped server may start again
    EXPECT_TRUE(web.isRunning.get());
}

// Both settings are put in the store before the controller is made, because it reads them as it is
// created: the port and the PIN are checked before any start.
TEST_F(ControllerTest, TheStoredPortAndPinAreReadAndTheStoredPortIsBoundFirst)
{
    const quint16 chosen = freePort();
    await(station->db->put(WebServerController::settingsStore, WebServerController::portKey, db::Json(int(chosen))));
    // A PIN an earlier version kept as text: its digest takes its place in the store.
    await(station->db->put(WebServerController::settingsStore, WebServerController::pinKey, db::Json("1234")));
    WebServerController &web = station->makeWeb(options());
    EXPECT_EQ(web.port.get(), chosen);
    EXPECT_TRUE(web.hasPinEnabled());
    EXPECT_EQ(web.pinLength(), 4);
    const db::Value stored = await(station->db->get(WebServerController::settingsStore, WebServerController::pinKey));
    ASSERT_TRUE(stored);
    // The PIN's text must be gone from the stored record altogether, not merely accompanied by a
    // digest.
    EXPECT_EQ(stored->dump().find("1234"), std::string::npos) << stored->dump();
    const std::optional<PinDigest> digest = PinDigest::fromJson(*stored);
    ASSERT_TRUE(digest);
    EXPECT_TRUE(digest->matches(QStringLiteral("1234")));
    // Memory and store must hold the same digest. A second one made from the same PIN would have a
    // salt of its own and would not compare equal.
    EXPECT_EQ(web.pin.get(), digest);
    await(web.start());
    EXPECT_EQ(web.port.get(), chosen);
    EXPECT_TRUE(accepts(chosen));
}

TEST_F(ControllerTest, APortInUseFallsThroughToTheNext)
{
    QTcpServer taken;
    // Listening on port 0 lets the system pick a free port, which this socket then holds for the
    // length of the test.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    auto o = options();
    // The final 0 means any free port, so the second attempt succeeds whatever else is in use on
    // this machine.
    o.ports = {taken.serverPort(), 0};
    WebServerController &web = station->makeWeb(o);
    log::ScopedLogCapture capture;
    await(web.start());
    ASSERT_TRUE(web.isRunning.get());
    EXPECT_TRUE(capture.contains(QStringLiteral("Port %1 unavailable (already in use), trying next...").arg(taken.serverPort())));
    EXPECT_NE(web.port.get(), taken.serverPort());
    EXPECT_EQ(storedPort(*station), std::nullopt);  // a fallback is not stored as the choice
}

// The stored choice and the port served are two different things. A fallback changes only the
// second, so the choice is tried again at the next start.
TEST_F(ControllerTest, AChosenPortTakenAtStartIsStillTheChoiceAtTheNextStart)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const quint16 chosen = taken.serverPort();
    await(station->db->put(WebServerController::settingsStore, WebServerController::portKey, db::Json(int(chosen))));
    WebServerController &web = station->makeWeb(options());
    await(web.start());
    ASSERT_TRUE(web.isRunning.get());
    const int fallback = web.port.get();
    EXPECT_NE(fallback, chosen);
    // Had the fallback been stored in place of the choice, the restart below would have gone back
    // to the fallback.
    EXPECT_EQ(storedPort(*station), chosen);

    taken.close();
    await(web.restartAsync());
    EXPECT_EQ(web.port.get(), chosen);
    EXPECT_TRUE(accepts(chosen));
    // The restart must also give up the fallback, so that only one port is left serving.
    EXPECT_FALSE(accepts(quint16(fallback)));
}

TEST_F(ControllerTest, WhenEveryPortIsTakenStartFailsSoftlyAndMayBeRetried)
{
    // Held by pointer so that its port can be freed in the middle of the test, while the second
    // stays taken.
    auto first = std::make_unique<QTcpServer>();
    QTcpServer second;
    ASSERT_TRUE(first->listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(second.listen(QHostAddress::LocalHost, 0));
    auto o = options();
    o.ports = {first->serverPort(), second.serverPort()};
    WebServerController &web = station->makeWeb(o);
    log::ScopedLogCapture capture;
    await(web.start());
    EXPECT_FALSE(web.isRunning.get());
    EXPECT_EQ(web.error.get(), QStringLiteral("Failed to bind to any port"));
    EXPECT_TRUE(capture.contains(QStringLiteral("Failed to start web server: Failed to bind to any port")));
    EXPECT_EQ(storedPort(*station), std::nullopt);

    // The number is read before the socket is destroyed. On the retry only this port can be bound,
    // so the controller must go through its list from the beginning, and a success must clear the
    // earlier error.
    const quint16 freed = first->serverPort();
    first.reset();
    await(web.start());
    EXPECT_TRUE(web.isRunning.get());
    EXPECT_EQ(web.port.get(), freed);
    EXPECT_EQ(web.error.get(), std::nullopt);
}

TEST_F(ControllerTest, AnotherBindErrorEndsTheStartWithoutTryingFurtherPorts)
{
    auto o = options();
    // This address belongs to a range reserved for documentation, so binding to it fails for a
    // reason other than a port in use.
    o.address = QHostAddress(QStringLiteral("192.0.2.1"));  // not an address of this machine
    // Two entries, so that a wrongly continued search would have a further port to try and would
    // log "trying next".
    o.ports = {0, 0};
    WebServerController &web = station->makeWeb(o);
    log::ScopedLogCapture capture;
    await(web.start());
    EXPECT_FALSE(web.isRunning.get());
    ASSERT_TRUE(web.error.get());
    EXPECT_FALSE(web.error.get()->isEmpty());
    EXPECT_FALSE(capture.contains(QStringLiteral("trying next")));
    // The failure is reported exactly once; a second attempt with the other entry would have
    // logged it again.
    EXPECT_EQ(capture.text().count(QStringLiteral("Failed to start web server: ")), 1);
}

// The server is already bound when the failure comes, so the controller has to undo a start that
// was nearly complete: the listener, the emulated printers and the running state.
TEST_F(ControllerTest, AFailureAfterBindingLeavesNothingServing)
{
    auto o = options();
    // The last step of a start, the subscription to network changes, fails.
    o.networkMonitor = []() -> std::unique_ptr<ConnectionTypeSource> { throw std::runtime_error("no network monitor"); };
    WebServerController &web = station->makeWeb(o);
    log::ScopedLogCapture capture;
    await(web.start());
    EXPECT_FALSE(web.isRunning.get());
    ASSERT_TRUE(web.error.get());
    EXPECT_TRUE(capture.contains(QStringLiteral("Failed to start web server: ")));
    // The port property still holds the number that had been bound, which makes it possible to
    // check that nobody listens there any more.
    const quint16 bound = quint16(web.port.get());
    EXPECT_FALSE(accepts(bound));
    EXPECT_TRUE(web.ippRegistry().isEmpty());
    EXPECT_TRUE(capture.contains(QStringLiteral("Failed to start web server: no network monitor")));
    capture.clear();
    // The monitor throws again, so this start fails too. What counts is that the controller does
    // not take itself for running after the first failure.
    await(web.start());  // tries again rather than claiming to run
    EXPECT_FALSE(capture.contains(QStringLiteral("Web server already running")));
}

TEST_F(ControllerTest, SetPortRestartsOnTheNewPortAndAnEqualPortDoesNothing)
{
    WebServerController &web = station->makeWeb(options());
    await(web.start());
    const int first = web.port.get();
    log::ScopedLogCapture capture;
    // The port it serves on becomes the choice without a restart; chosen, it does nothing.
    await(web.setPortAsync(first));
    // The port came from the options until now and was not stored; choosing it turns it into the
    // operator's choice.
    EXPECT_EQ(storedPort(*station), first);
    const qint64 lines = station->db->lineCount();
    await(web.setPortAsync(first));
    // An unchanged line count shows that the second, equal choice wrote nothing to the database.
    EXPECT_EQ(station->db->lineCount(), lines);
    EXPECT_FALSE(capture.contains(QStringLiteral("Web server stopped")));

    // A port another socket holds is refused with the reason and changes nothing.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    // The new port must be tested before the running server is given up. Otherwise a refused
    // choice would leave the station without a server, and the checks after this block would fail.
    try {
        await(web.setPortAsync(other.serverPort()));
        ADD_FAILURE() << "a taken port was accepted";
    } catch (const PortUnavailableError &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Port %1 unavailable (already in use)").arg(other.serverPort()));
    }
    EXPECT_TRUE(web.isRunning.get());
    EXPECT_EQ(web.port.get(), first);
    EXPECT_EQ(storedPort(*station), first);
    EXPECT_TRUE(accepts(quint16(first)));
    EXPECT_FALSE(capture.contains(QStringLiteral("Web server stopped")));

    const quint16 next = freePort();
    await(web.setPortAsync(next));
    EXPECT_TRUE(capture.contains(QStringLiteral("Web server stopped")));
    EXPECT_TRUE(web.isRunning.get());
    EXPECT_EQ(web.port.get(), next);
    EXPECT_EQ(storedPort(*station), next);
    EXPECT_TRUE(accepts(next));
    // The old port is released as the new one is taken, so a page still open on the old address
    // loses its server.
    EXPECT_FALSE(accepts(quint16(first)));

    // A stopped server only stores the port.
    await(web.stop());
    const quint16 later = freePort();
    // Without a running server the choice is stored and nothing is started; the next start is what
    // uses it.
    await(web.setPortAsync(later));
    EXPECT_FALSE(web.isRunning.get());
    EXPECT_EQ(storedPort(*station), later);
}

TEST_F(ControllerTest, APortChangeToOneOfTheUsualPortsServesOnIt)
{
    // The usual ports are both free; the server starts on the first of them.
    const quint16 usual = freePort();
    quint16 fallback = freePort();
    // Two calls may return the same number, as nothing holds the first port. With equal ports the
    // change below would do nothing and the test would prove nothing.
    while (fallback == usual)
        fallback = freePort();
    auto o = options();
    o.ports = {usual, fallback};
    WebServerController &web = station->makeWeb(o);
    await(web.start());
    // The change tested below needs the server to be on the first port, so this is a precondition
    // and ends the test when it fails.
    ASSERT_EQ(web.port.get(), usual);

    // The second of them, chosen, is tried first, though the first is free.
    await(web.setPortAsync(fallback));
    EXPECT_TRUE(web.isRunning.get());
    EXPECT_EQ(web.port.get(), fallback);
    EXPECT_EQ(storedPort(*station), fallback);
    EXPECT_TRUE(accepts(fallback));
    EXPECT_FALSE(accepts(usual));

    // And it stays the chosen one across a restart.
    await(web.restartAsync());
    EXPECT_EQ(web.port.get(), fallback);
    EXPECT_TRUE(accepts(fallback));
}

TEST_F(ControllerTest, SetPinStoresADigestAndRemovesNoneOrEmpty)
{
    WebServerController &web = station->makeWeb(options());
    // Reads the database afresh at each call, so every check sees what the latest change left
    // there.
    const auto stored = [&] { return await(station->db->get(WebServerController::settingsStore, WebServerController::pinKey)); };
    await(web.setPinAsync(QStringLiteral("4321")));
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->dump().find("4321"), std::string::npos) << stored()->dump();
    const std::optional<PinDigest> first = PinDigest::fromJson(*stored());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->matches(QStringLiteral("4321")));
    EXPECT_FALSE(first->matches(QStringLiteral("4322")));
    // The length is kept beside the digest, since it cannot be worked out from the digest: 4 for
    // "4321", and 6 after the change to "654321".
    EXPECT_EQ(first->length, 4);
    EXPECT_EQ(web.pinLength(), 4);
    EXPECT_TRUE(web.hasPinEnabled());
    EXPECT_TRUE(web.pinCheck().isKnown(QStringLiteral("4321")));
    // The same PIN again keeps its digest; another PIN gets a digest (and salt) of its own.
    await(web.setPinAsync(QStringLiteral("4321")));
    // A digest made anew would carry a new salt and differ, so equality shows that setting the
    // same PIN left the record alone.
    EXPECT_EQ(PinDigest::fromJson(*stored()), first);
    await(web.setPinAsync(QStringLiteral("654321")));
    const std::optional<PinDigest> second = PinDigest::fromJson(*stored());
    ASSERT_TRUE(second);
    EXPECT_NE(second->salt, first->salt);
    EXPECT_EQ(web.pinLength(), 6);
    // The controller remembers a PIN it has already matched. Changing the PIN must drop that
    // memory, or the old one would go on being accepted.
    EXPECT_FALSE(web.pinCheck().isKnown(QStringLiteral("4321")));
    await(web.setPinAsync(QStringLiteral("")));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(web.hasPinEnabled());
    EXPECT_EQ(web.pinLength(), 0);
    await(web.setPinAsync(QStringLiteral("987654")));
    // No value removes the PIN just as the empty string above does. A new PIN is set in between so
    // that there is something to remove.
    await(web.setPinAsync(std::nullopt));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(web.pinCheck().isKnown(QStringLiteral("987654")));
}

TEST_F(ControllerTest, EmulatedPrintersFollowTheSelectedPrinter)
{
    station->print->selectedPrinter.set(std::nullopt);
    // The print sizes are ready before the server starts, so the empty registry checked below
    // comes from the missing selection and not from sizes still loading.
    ASSERT_TRUE(waitUntil([&] { return station->print->printSizes.state() == ResourceState::ready; }));
    WebServerController &web = station->makeWeb(options());
    await(web.start());
    // That nothing happens cannot be waited for, so the event loop runs for a moment in which a
    // wrongly created printer would show up.
    QTest::qWait(100);
    EXPECT_TRUE(web.ippRegistry().isEmpty());

    // Keys join a paper size and a print mode, as in "w288h432-normal", and are the last part of
    // each printer's address.
    const auto keys = [&] {
        QStringList k;
        for (const auto &e : web.ippRegistry().entries())
            k << e.key;
        return k;
    };
    ASSERT_TRUE(station->select(QStringLiteral("halvex_photo")));
    ASSERT_TRUE(waitUntil([&] { return keys().contains(QStringLiteral("Strip2x6-strip")); })) << keys().join(' ').toStdString();
    const QStringList photoKeys = keys();
    EXPECT_TRUE(photoKeys.contains(QStringLiteral("w288h432-normal")));
    EXPECT_TRUE(photoKeys.contains(QStringLiteral("w288h432-strip")));
    EXPECT_TRUE(photoKeys.contains(QStringLiteral("w432h576-normal")));
    // The printers answer first; their announcements follow, one after another.
    EXPECT_TRUE(waitUntil([&] {
        const auto entries = web.ippRegistry().entries();
        // An advertiser has a process once its announcement tool has been started, so this waits
        // until the last of the printers has got that far.
        return std::all_of(entries.begin(), entries.end(), [](const auto &e) { return e.advertiser->process() != nullptr; });
    }));
    for (const auto &e : web.ippRegistry().entries()) {
        EXPECT_TRUE(e.name.startsWith(QStringLiteral("halvex_photo")));
        EXPECT_EQ(e.printer->printerUri(),
                  QStringLiteral("ipp://pelloraprint.local:%1/ipp/print/%2").arg(web.port.get()).arg(e.key));
        EXPECT_TRUE(e.advertiser->process());
    }

    ASSERT_TRUE(station->select(QStringLiteral("halvex_hires")));
    // Asking for exactly four keys makes sure that the first printer's entries are gone, and the
    // key that only the new printer has makes sure that the new set is in place.
    ASSERT_TRUE(waitUntil([&] { return keys().size() == 4 && keys().contains(QStringLiteral("6x8-strip")); }))
        << keys().join(' ').toStdString();
    for (const auto &e : web.ippRegistry().entries())
        EXPECT_TRUE(e.name.startsWith(QStringLiteral("halvex_hires"))) << e.name.toStdString();

    // Without a selection the emulated printers stay as they are.
    const QStringList hiresKeys = keys();
    station->print->selectedPrinter.set(std::nullopt);
    // Time for a wrong removal to happen; the keys must be the same afterwards, in the same order.
    QTest::qWait(200);
    EXPECT_EQ(keys(), hiresKeys);

    // Stopping, unlike deselecting, does take the emulated printers away.
    await(web.stop());
    EXPECT_TRUE(web.ippRegistry().isEmpty());
}

TEST_F(ControllerTest, ALongQueueNameStillTellsEveryEmulatedPrinterApart)
{
    // A CUPS queue name of 70 characters: each emulated printer shortens it and keeps its own
    // size and mode, so a guest's phone shows which one is the strip printer.
    const QString longName = QStringLiteral("Grand_Hall_Photo_Booth_Dye_Sublimation_Printer_Left_Side_Near_Stage_A1");
    ASSERT_EQ(longName.size(), 70);
    ASSERT_TRUE(addCupsQueue(longName, QStringLiteral("halvex-photo.ppd")));
    // Removes the queue however the test ends. A failed ASSERT returns early, and a plain call at
    // the end would then be skipped, leaving the queue to the tests that follow.
    struct QueueGone {
        QString name;
        ~QueueGone() { removeCupsQueue(name); }
    } gone{longName};
    WebServerController &web = station->makeWeb(options());
    await(web.start());
    // The queue was added behind the print controller's back, so its list has to be read again
    // before the queue can be selected.
    await(station->print->refreshAsync());
    ASSERT_TRUE(station->select(longName));
    const auto keys = [&] {
        QStringList k;
        for (const auto &e : web.ippRegistry().entries())
            k << e.key;
        return k;
    };
    ASSERT_TRUE(waitUntil([&] { return keys().contains(QStringLiteral("Strip2x6-strip")); }, 30s))
        << keys().join(' ').toStdString();

    // What an IPP client reads from each of them.
    const struct {
        const char *key;
        const char *ending;
    } printers[] = {
        {"w288h432-normal", " \u2013 4x6 Normal"},
        {"w288h432-strip", " \u2013 4x6 Strip"},
        {"5x7-normal", " \u2013 5x7 Normal"},
        {"w432h576-normal", " \u2013 6x8 Normal"},
        {"Strip2x6-strip", " \u2013 2x6 Strip Strip"},
    };
    QSet<QString> names;
    for (const auto &p : printers) {
        SCOPED_TRACE(p.key);
        // The name is taken from a real IPP reply and not from the registry, so the encoding of
        // the attribute is tested along with the shortening.
        const QByteArray reply = printerAttributes(web.port.get(), QStringLiteral("/ipp/print/") + QLatin1String(p.key));
        ASSERT_FALSE(reply.isEmpty());
        const IppMessage message = IppCodec::decode(reply);
        QString name;
        for (const auto &group : message.groups)
            for (const auto &attribute : group.attributes)
                if (attribute.name == QLatin1String("printer-name") && !attribute.values.isEmpty())
                    name = std::get<IppLangString>(attribute.values.first()).value;
        // A DNS-SD name may take 63 bytes, counted in UTF-8, where the dash takes three. The
        // longest ending, for the 2x6 strip, is 20 bytes, which leaves 43 for the queue name. The
        // 40 characters asked for below therefore fit with every ending.
        EXPECT_LE(name.toUtf8().size(), 63) << name.toStdString();
        EXPECT_TRUE(name.endsWith(QString::fromUtf8(p.ending))) << name.toStdString();
        EXPECT_TRUE(name.startsWith(longName.left(40))) << name.toStdString();
        names.insert(name);
    }
    // A set drops duplicates, so five names in it mean that no two printers share one.
    EXPECT_EQ(names.size(), qsizetype(std::size(printers)));
    await(web.stop());
}

TEST_F(ControllerTest, ANetworkChangeRenewsTheRegistrationsOnlyWhileRunning)
{
    MethodChannel::setMethodCallHandler(MDNSHostname::channelName, [this](QString method, QVariant args) -> QCoro::Task<QVariant> {
        if (method == QStringLiteral("register")) {
            const QVariantMap map = args.toMap();
            calls << method + QLatin1Char(' ') + map.value(QStringLiteral("hostname")).toString() + QLatin1Char(' ')
                         + map.value(QStringLiteral("ipAddress")).toString();
            co_return QVariant(true);
        }
        calls << method;
        co_return QVariant();
    });
    setInterfaceLister([] {
        // Three kinds of address: loopback, link-local (169.254) and an ordinary private one. The
        // host name must be registered with the last, although the link-local address is listed
        // before it.
        return QList<InterfaceAddresses>{{QStringLiteral("lo"), {QHostAddress(QStringLiteral("127.0.0.1"))}},
                                         {QStringLiteral("en0"), {QHostAddress(QStringLiteral("169.254.3.4")),
                                                                  QHostAddress(QStringLiteral("192.168.1.20"))}}};
    });
    ASSERT_TRUE(station->select(QStringLiteral("halvex_photo")));
    auto o = options();
    // A change is acted on only after this delay, shortened here to keep the test quick.
    o.networkChangeDelay = 50ms;
    WebServerController &web = station->makeWeb(o);
    EXPECT_EQ(monitorsMade, 0);  // no subscription while stopped

    log::ScopedLogCapture capture;
    await(web.start());
    ASSERT_TRUE(network);
    // One registration at the start, and no unregister before it.
    EXPECT_EQ(calls, QList<QString>{QStringLiteral("register pelloraprint 192.168.1.20")});
    EXPECT_TRUE(capture.contains(QStringLiteral("mDNS hostname registered: pelloraprint.local -> 192.168.1.20")));
    ASSERT_TRUE(waitUntil([&] { return !web.ippRegistry().isEmpty(); }));

    calls.clear();
    network->fire();
    ASSERT_TRUE(waitUntil([&] { return calls.size() == 2; }));
    // The old registration is withdrawn before the new one is made, even when the address is the
    // same as before.
    EXPECT_EQ(calls, (QList<QString>{QStringLiteral("unregister"), QStringLiteral("register pelloraprint 192.168.1.20")}));
    EXPECT_TRUE(capture.contains(QStringLiteral("Network changed, re-registering mDNS...")));
    // The emulated printers must still be there after a network change; it renews their
    // registrations and does not end them.
    EXPECT_FALSE(web.ippRegistry().isEmpty());

    // The list of addresses is wider than the one registration: it includes the link-local address
    // and leaves out only loopback, in the order of the interfaces.
    EXPECT_EQ(await(web.getNetworkUrlsAsync()),
              (QStringList{QStringLiteral("http://169.254.3.4:%1").arg(web.port.get()),
                           QStringLiteral("http://192.168.1.20:%1").arg(web.port.get())}));

    calls.clear();
    await(web.stop());
    EXPECT_EQ(calls, QList<QString>{QStringLiteral("unregister")});
    EXPECT_FALSE(network);  // the subscription ended with the server
    EXPECT_TRUE(await(web.getNetworkUrlsAsync()).isEmpty());
}

TEST_F(ControllerTest, WithoutAnAnnouncementTheLocalUrlIsEmpty)
{
    // Point Avahi's client at a bus that does not exist: the announcement must fail.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvex-test-bus");
    // A network address whatever this machine has (a host with loopback only has none).
    setInterfaceLister([] {
        return QList<InterfaceAddresses>{{QStringLiteral("eth0"), {QHostAddress(QStringLiteral("192.0.2.10"))}}};
    });
    ASSERT_TRUE(station->select(QStringLiteral("halvex_photo")));
    auto o = options();
    // Switches on the announcement of the web service, which has to be attempted here for its
    // failure to be seen.
    o.announce = true;
    WebServerController &web = station->makeWeb(o);
    log::ScopedLogCapture capture;
    await(web.start());
    // The variable belongs to the whole process, so it is removed as soon as the start is over and
    // before any assertion that could end the test early.
    qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // A failed announcement costs only the local name; the server still runs and can be reached by
    // its address.
    EXPECT_TRUE(web.isRunning.get());
    EXPECT_TRUE(capture.contains(QStringLiteral("Failed to register mDNS service: "))) << capture.text().toStdString();
    EXPECT_FALSE(web.hasWebServiceBroadcast());
    EXPECT_EQ(web.localUrl(), QString());
    // The emulated printers and the host name are still attempted.
    EXPECT_FALSE(web.ippRegistry().isEmpty());
    // This test installs no handler on the host-name channel, which the controller reports as a
    // platform without the feature, not as an error.
    EXPECT_TRUE(capture.contains(QStringLiteral("mDNS hostname registration not available on this platform")));
}

TEST_F(ControllerTest, ExpiredLockOutsAreCleanedUpAndStopForgetsThemAll)
{
    // The age of a lock-out is measured with this clock, which moves only when the test moves it,
    // while the clean-up timer runs in real time every 30 ms.
    std::chrono::milliseconds now{5'000'000};
    auto o = options();
    o.clock = [&] { return now; };
    o.rateLimitCleanupInterval = 30ms;
    WebServerController &web = station->makeWeb(o);
    await(web.setPinAsync(QStringLiteral("1234")));
    await(web.start());
    // A request without the PIN counts as an attempt and leaves one entry for this address.
    fetch("GET", station->url(QStringLiteral("/api/health")));
    ASSERT_EQ(web.rateLimits().size(), 1);
    // Moves on by ten minutes and one second, after which the entry has expired and the next run
    // of the timer removes it.
    now += 601'000ms;
    ASSERT_TRUE(waitUntil([&] { return web.rateLimits().size() == 0; }, 2s));

    fetch("GET", station->url(QStringLiteral("/api/health")));
    ASSERT_EQ(web.rateLimits().size(), 1);
    // The clock has not moved since the second entry was made, so it is the stop that removes it
    // and not its age.
    await(web.stop());
    EXPECT_EQ(web.rateLimits().size(), 0);
}

TEST_F(ControllerTest, DisposeEndsTheControllerForGood)
{
    WebServerController &web = station->makeWeb(options());
    await(web.start());
    const quint16 port = quint16(web.port.get());
    web.dispose();
    EXPECT_TRUE(web.isDisposed());
    // dispose() is not awaited, so the port may close a little later; hence the polling, where the
    // tests of stop() check at once.
    ASSERT_TRUE(waitUntil([&] { return !accepts(port); }, 3s));
    // A selection would bring up emulated printers on a live controller. The registry staying
    // empty shows that the controller no longer listens to the print side.
    ASSERT_TRUE(station->select(QStringLiteral("halvex_photo")));
    QTest::qWait(100);
    EXPECT_TRUE(web.ippRegistry().isEmpty());  // reconciliation ended with the controller
    // Unlike after stop(), a start after disposal has no effect, and the port stays closed.
    await(web.start());
    EXPECT_FALSE(accepts(port));
}

} // namespace
