// The devices controller: the list with its merging rules, enabling, the stored records,
// health checks, toasts, the discovery run and its schedule, the remembered hosts, the /24
// sweep (over injected interfaces and connector, so no real network is touched) and the USB
// step over the stand-in shim library.

#include "sources/devices_controller.h"
#include "sources/devices_mdns.h"

#include "fakes/fake_companion_device.h"
#include "platform/log.h"
#include "support/stores_support.h"
#include "sources/usbmux/usb_mux.h"

#include <QRegularExpression>
#include <QSet>

#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using halvex::fakes::FakeCompanionDevice;

namespace {

// Leaves connection and autoRemove at the defaults of Device, so a test that needs a USB or a
// hand-entered entry sets those fields afterwards. The id is taken as given and is not derived
// from host and port, which lets a test offer the same address under two identifiers.
Device wireless(const QString &id, const QString &name, const QString &host, int port = 6000, bool linkLocal = false)
{
    Device d;
    d.id = id;
    d.name = name;
    d.host = host;
    d.port = port;
    d.isLinkLocal = linkLocal;
    return d;
}

// An mDNS client that answers nothing and fails to start (no daemon), or a scripted one.
class ScriptedMdns : public MdnsQueryClient
{
public:
    // Makes start() throw. The lookups themselves do not look at this flag.
    bool fail = false;
    QList<PtrAnswer> ptr;
    // Keyed by the full instance name, such as "studio._http._tcp.local", which is what
    // domainName() yields for the answer.
    QHash<QString, QList<SrvResource>> srv;
    // Host name to address. A host left out of this table is how a test scripts a lookup that gets
    // no answer.
    QHash<QString, QString> a;
    void start() override
    {
        if (fail)
            throw MdnsError("mDNS client could not start: Daemon not running");
    }
    // Ignores the service type, both durations and the flag pointer, which is left unwritten.
    // Whatever type is asked for, the whole scripted list comes back at once.
    QCoro::Task<QList<PtrAnswer>> lookupPtr(QString, std::chrono::milliseconds, std::chrono::milliseconds, bool *) override
    {
        co_return ptr;
    }
    QCoro::Task<QList<SrvResource>> lookupSrv(PtrAnswer instance, std::chrono::milliseconds) override
    {
        // An instance without a script gives an empty list rather than an error, unlike
        // lookupAddress, which throws for a host it does not know.
        co_return srv.value(instance.domainName());
    }
    QCoro::Task<AddressResource> lookupAddress(QString host, std::chrono::milliseconds) override
    {
        // The throw happens inside the coroutine, so the caller sees it when it awaits the task,
        // in the same way as a lookup that ran out of time.
        if (!a.contains(host))
            throw MdnsError("no answer in time");
        co_return AddressResource{a.value(host)};
    }
    void stop() override {}
};

// Owns everything the controller is built from and records what it reports. A test first adjusts
// options, the mDNS script and the database, then calls make(), and after that compares the
// controller's state with the toasts and stored records. The default options keep a test off the
// real network and away from USB; tests that need interfaces, a connector or the shim put their
// own in before make().
class Devices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The running test's name is passed on as the database name, so two tests do not ask for
        // the same one.
        db = freshDatabase(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Nothing runs by itself: the tests call discover(), healthCheckDevices() and the timer
        // methods, so counts of attempts and failures are exact.
        options.autoStart = false;
        options.usbShimPath = QStringLiteral("/nonexistent/libusbmux_shim.so");
        options.listInterfaces = [] { return QList<SystemInterface>{}; };
        // Copies the script as it is at the moment of the call, not as it was at make(). A test
        // may therefore replace mdns while the controller lives, and the next client handed out
        // follows the new script.
        options.mdnsClient = [this]() -> std::unique_ptr<MdnsQueryClient> {
            auto client = std::make_unique<ScriptedMdns>();
            *client = mdns;
            return client;
        };
        options.showToast = [this](const DeviceToast &t) { toasts << t; };
        options.dismissToast = [this](const QString &id) { dismissed << id; };
        // Keeps checks that are meant to fail from holding a test up for long.
        options.healthTimeout = 500ms;
        options.validateTimeout = 500ms;
    }

    // Options and stored records must be in place before this call, as start-up reads them. A
    // second call replaces the controller, which leaves references from the first one dangling; a
    // test that wants the old controller gone before the new one is created resets the pointer
    // first.
    DevicesController &make()
    {
        controller = await(DevicesController::create(db, options));
        return *controller;
    }

    QStringList names() const
    {
        QStringList out;
        for (const Device &d : controller->devices.get())
            out << d.name;
        return out;
    }

    // The record of store/key once pending writes are done.
    Json stored(const QString &store, const QString &key)
    {
        // The controller writes without waiting; an empty transaction queues behind its writes.
        waitUntil([] { return false; }, 50ms);
        await(db->transaction([](db::Transaction &) {}));
        const db::Value v = await(db->get(store, key));
        // A key without a record comes back as a null Json, so the tests can ask is_null() to
        // learn that nothing was stored.
        return v ? *v : Json();
    }

    std::shared_ptr<db::Database> db;
    DevicesController::Options options;
    ScriptedMdns mdns;
    std::unique_ptr<DevicesController> controller;
    // Grows over the whole test and is not cleared, so tests look at the last entry, compare sizes
    // or count by title.
    QList<DeviceToast> toasts;
    QStringList dismissed;
};

} // namespace

TEST_F(Devices, StartUpRewritesOlderIdentifiersAndReadsTheSettings)
{
    // Written before make() because the identifiers are converted while the controller is created.
    // "srv-studio-6000" becomes "studio_6000". "srv-6000" has no name part and "srv--6000" an
    // empty one, so both stay as they are, as does the entry already in the newer form.
    await(db->put(devicesEnabledStore, QStringLiteral("current"),
                  Json::parse(R"(["srv-studio-6000","192.168.1.7_6000","srv-6000","srv--6000","srv-studio-6000"])")));
    await(db->put(devicesEnabledStore, QStringLiteral("disabled-by-user"), Json::parse(R"(["a","a","b"])")));
    await(db->put(deviceSettingsStore, showDeviceNotificationsKey, Json(false)));
    DevicesController &devices = make();
    EXPECT_EQ(devices.enabled().get(), (QStringList{"studio_6000", "192.168.1.7_6000", "srv-6000", "srv--6000"}));
    // The stored record is converted entry by entry and keeps its duplicate, five entries in all.
    // Only the list in memory, checked above, drops the second "studio_6000".
    EXPECT_EQ(stored(devicesEnabledStore, QStringLiteral("current")),
              Json::parse(R"(["studio_6000","192.168.1.7_6000","srv-6000","srv--6000","studio_6000"])"));
    // Duplicates collapse here too, with the order of first appearance kept.
    EXPECT_EQ(devices.disabledByUser(), (QStringList{"a", "b"}));
    EXPECT_FALSE(devices.showDeviceNotifications.get());
}

TEST_F(Devices, AddingMergesByAddressAndName)
{
    DevicesController &devices = make();
    const Device byAddress = wireless("192.168.1.20_6000", "Device at 192.168.1.20", "192.168.1.20");
    devices.add(byAddress);
    // The last argument marks this as the user's own choice. The mark is kept by device name, not
    // by identifier, which is why a later rename has to move it.
    devices.setEnabled(byAddress, false, true);  // the user switched it off
    ASSERT_EQ(devices.disabledByUser(), QStringList{"Device at 192.168.1.20"});

    // A better name takes the entry in place and moves the mark; a worse one changes nothing.
    devices.add(wireless("manual-192.168.1.20-6000", "studio-cam", "192.168.1.20"));
    devices.add(wireless("x", "Device at 192.168.1.20", "192.168.1.20"));
    ASSERT_EQ(devices.devices.get().size(), 1);
    EXPECT_EQ(devices.devices.get()[0].name, QStringLiteral("studio-cam"));
    EXPECT_EQ(devices.devices.get()[0].id, QStringLiteral("192.168.1.20_6000"));
    EXPECT_EQ(devices.disabledByUser(), QStringList{"studio-cam"});
    EXPECT_FALSE(devices.isEnabled(devices.devices.get()[0]));
    // Remembered hosts are keyed by address alone, without the port, and the record follows the
    // rename.
    EXPECT_EQ(stored(knownDevicesStore, QStringLiteral("192.168.1.20"))["name"], "studio-cam");

    // Same host on another port is another device; a name already listed on another host:
    // a link-local candidate replaces and inherits the enabled state, a plain one does not.
    const Device booth = wireless("10.0.0.5_6000", "booth", "10.0.0.5");
    devices.add(booth);
    EXPECT_TRUE(devices.isEnabled(booth));
    devices.add(wireless("10.0.0.6_6000", "booth", "10.0.0.6"));
    EXPECT_EQ(devices.devices.get().last().host, QStringLiteral("10.0.0.5"));
    const Device linkLocal = wireless("169.254.3.3_6000", "booth", "169.254.3.3", 6000, true);
    devices.add(linkLocal);
    EXPECT_EQ(names(), (QStringList{"studio-cam", "booth"}));
    EXPECT_EQ(devices.devices.get().last().host, QStringLiteral("169.254.3.3"));
    EXPECT_TRUE(devices.isEnabled(linkLocal));
    // The enabled state moved to the new identifier; the replaced one must not linger in the
    // enabled list.
    EXPECT_FALSE(devices.enabled().get().contains(QStringLiteral("10.0.0.5_6000")));

    // A USB entry of that name always stays.
    Device usb = wireless("udid-9", "ipad", "127.0.0.1", 50000);
    usb.connection = DeviceConnection::usb;
    devices.add(usb);
    // Against a wireless entry this link-local candidate would win, as it did for "booth" above.
    // The USB connection is what stops it.
    devices.add(wireless("169.254.9.9_6000", "ipad", "169.254.9.9", 6000, true));
    EXPECT_EQ(devices.devices.get().last().connection, DeviceConnection::usb);
    EXPECT_TRUE(stored(knownDevicesStore, QStringLiteral("127.0.0.1")).is_null());  // loopback is not remembered
}

TEST_F(Devices, RemovingEnablingAndToasts)
{
    DevicesController &devices = make();
    Device found = wireless("10.1.1.1_6000", "found", "10.1.1.1");
    Device manual = wireless("manual-10.1.1.2-6000", "manual", "10.1.1.2");
    // Marks the device as hand-entered. This decides below whether its identifier stays enabled
    // after removal.
    manual.autoRemove = false;
    devices.add(found);
    devices.add(manual);
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[0].title, QStringLiteral("'found' connected"));
    EXPECT_EQ(toasts[0].autoClose, std::chrono::milliseconds(5000));
    // The description is the time of day on a 12-hour clock, such as 9:05AM, with no space before
    // the suffix. Only its shape can be checked, since the value depends on when the test runs.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{1,2}:\\d\\d(AM|PM)$")).match(toasts[0].description).hasMatch());

    devices.remove(found);
    devices.remove(manual);
    EXPECT_TRUE(devices.devices.get().isEmpty());
    // Removing "found" also took its identifier out of the enabled list, while the one with
    // autoRemove off is still there.
    EXPECT_EQ(devices.enabled().get(), QStringList{"manual-10.1.1.2-6000"});  // hand-entered stays enabled
    EXPECT_EQ(toasts.last().title, QStringLiteral("'manual' disconnected"));
    // No closing time: unlike the "connected" toast with its 5 seconds, this one does not close by
    // itself.
    EXPECT_EQ(toasts.last().autoClose, std::nullopt);
    // The "disconnected" toast replaced the "connected" one of the same name.
    EXPECT_TRUE(dismissed.contains(toasts[1].id));

    // A name the user switched off is listed but not enabled, until the user switches it on.
    devices.add(found);
    // The mark is held by name and outlives the entry. So removing and adding the device again, as
    // the next two lines do, must not switch it back on.
    devices.setEnabled(found, false, true);
    devices.remove(found);
    devices.add(found);
    EXPECT_FALSE(devices.isEnabled(found));
    // A user's switch in the other direction clears the mark as well as enabling the device, hence
    // the empty list two checks further down.
    devices.setEnabled(found, true, true);
    EXPECT_TRUE(devices.isEnabled(found));
    EXPECT_TRUE(devices.disabledByUser().isEmpty());

    const auto before = toasts.size();
    devices.setShowDeviceNotifications(false);
    devices.remove(found);
    EXPECT_EQ(toasts.size(), before);
    EXPECT_EQ(stored(deviceSettingsStore, showDeviceNotificationsKey), Json(false));
}

// The root view's toast area reports a withdrawn toast while it is being withdrawn; the
// controller's own table must stay whole through that, round after round.
TEST_F(Devices, ToastsWithdrawnByAnAreaThatReportsAtOnce)
{
    // Calls back into the controller while its own dismiss call is still on the stack, so any
    // table it walks or edits there can change underneath it. The lambda reads the controller
    // pointer when it runs, which works because toasts are withdrawn only after make() has
    // returned.
    options.dismissToast = [this](const QString &id) {
        dismissed << id;
        controller->onToastDismissed(id);
    };
    DevicesController &devices = make();
    for (int round = 0; round < 20; ++round) {
        QList<Device> added;
        for (int i = 1; i <= 3; ++i) {
            Device d = wireless(QStringLiteral("manual-10.2.0.%1-6000").arg(i), QStringLiteral("Manual Device (10.2.0.%1)").arg(i),
                                QStringLiteral("10.2.0.%1").arg(i));
            d.autoRemove = false;
            devices.add(d);
            added << d;
        }
        // Off and on again as the user leaves no mark behind, so each round starts from the same
        // state as the one before.
        devices.setEnabled(added[0], false, true);
        devices.setEnabled(added[0], true, true);
        for (const Device &d : added)
            devices.remove(d);
        ASSERT_TRUE(devices.devices.get().isEmpty());
    }
    // Each toast but the last three gave way to the next of its name, and only once.
    EXPECT_EQ(dismissed.size(), toasts.size() - 3);
    // A set as large as the list means that no identifier was withdrawn twice. It also shows that
    // each withdrawn toast had an identifier of its own, although the same three names return in
    // every round.
    EXPECT_EQ(QSet<QString>(dismissed.begin(), dismissed.end()).size(), dismissed.size());
    EXPECT_EQ(toasts.last().title, QStringLiteral("'Manual Device (10.2.0.3)' disconnected"));
}

// Runs against a real listener on loopback whose reachability is switched on and off. Two
// failures, one success and three more failures show that the count covers failures in a row and
// not the total.
TEST_F(Devices, ThreeFailedHealthChecksInARowRemoveADevice)
{
    FakeCompanionDevice fake;
    DevicesController &devices = make();
    const Device entry = wireless(QStringLiteral("127.0.0.1_%1").arg(fake.port()), "cam", "127.0.0.1", fake.port());
    devices.add(entry);
    log::ScopedLogCapture logs;
    fake.setConnectable(false);
    await(devices.healthCheckDevices());
    await(devices.healthCheckDevices());
    // Two failures are only counted; the entry stays listed until the third.
    EXPECT_EQ(devices.healthFailures.value(entry.id), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("Device cam health check failed (2/3)")));
    fake.setConnectable(true);
    await(devices.healthCheckDevices());
    // A passed check drops the counter altogether instead of setting it to zero, so the map holds
    // only devices that are currently failing.
    EXPECT_FALSE(devices.healthFailures.contains(entry.id));
    fake.setConnectable(false);
    // Starts from no recorded failures, so it takes all three rounds to reach the limit.
    for (int i = 0; i < 3; ++i)
        await(devices.healthCheckDevices());
    EXPECT_TRUE(logs.contains(QStringLiteral("Device cam failed 3 health checks, removing")));
    EXPECT_TRUE(devices.devices.get().isEmpty());
}

TEST_F(Devices, StaleRememberedHostsArePruned)
{
    const qint64 now = 1'900'000'000'000LL;
    // A fixed clock makes the age limit exact. Thirty days are 2,592,000,000 ms, so the limit lies
    // at 1,897,408,000,000: a lastSeen of 1 is far below it, and now - 1000 is well above.
    options.clockMs = [now] { return now; };
    await(db->put(knownDevicesStore, QStringLiteral("10.0.0.1"), Json::parse(R"({"lastSeen":1,"name":"old"})")));
    Json fresh = Json::object();
    fresh["lastSeen"] = now - 1000;
    fresh["name"] = "new";
    await(db->put(knownDevicesStore, QStringLiteral("10.0.0.2"), fresh));
    await(db->put(knownDevicesStore, QStringLiteral("10.0.0.3"), Json::parse(R"({"name":"undated"})")));
    DevicesController &devices = make();
    log::ScopedLogCapture logs;
    // The count of 2 also shows that creating the controller did not prune anything yet.
    EXPECT_EQ(await(devices.pruneStaleKnownDevices()), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("Pruned 2 stale known device(s) older than 30 days")));
    EXPECT_FALSE(stored(knownDevicesStore, QStringLiteral("10.0.0.2")).is_null());
    EXPECT_TRUE(stored(knownDevicesStore, QStringLiteral("10.0.0.1")).is_null());
}

TEST_F(Devices, DnsSdAnswersBecomeDevicesAndFailuresSlowTheSchedule)
{
    // Three answers for three outcomes. "studio" resolves all the way and is listed, "web"
    // resolves to port 80 and is not, and "mute" has a service record but no address, so its
    // lookup throws. That error is logged and does not end the run for the others.
    mdns.ptr = {PtrAnswer{"studio", "_http._tcp", "local"}, PtrAnswer{"web", "_http._tcp", "local"},
                PtrAnswer{"mute", "_http._tcp", "local"}};
    mdns.srv.insert(QStringLiteral("studio._http._tcp.local"), {SrvResource{"studio-cam.local", 6000}});
    mdns.srv.insert(QStringLiteral("web._http._tcp.local"), {SrvResource{"printer.local", 80}});
    mdns.srv.insert(QStringLiteral("mute._http._tcp.local"), {SrvResource{"mute.local", 6000}});
    mdns.a.insert(QStringLiteral("studio-cam.local"), QStringLiteral("192.168.1.20"));
    mdns.a.insert(QStringLiteral("printer.local"), QStringLiteral("192.168.1.30"));
    DevicesController &devices = make();
    log::ScopedLogCapture logs;
    await(devices.discover());
    ASSERT_EQ(devices.devices.get().size(), 1);
    // The identifier is built from the resolved address and port.
    EXPECT_EQ(devices.devices.get()[0].id, QStringLiteral("192.168.1.20_6000"));
    // The name comes from the host "studio-cam.local" without its ".local" ending, not from the
    // instance name "studio".
    EXPECT_EQ(devices.devices.get()[0].name, QStringLiteral("studio-cam"));
    EXPECT_TRUE(logs.contains(QStringLiteral("Failed to resolve IP for mute.local: ")));
    EXPECT_TRUE(logs.contains(QStringLiteral("mDNS discovery completed: found 1 device(s)")));
    EXPECT_EQ(devices.nextDiscoveryDelay(), 5000ms);
    EXPECT_TRUE(devices.lastSuccessfulDiscovery.get().has_value());

    // Each failed step counts; the third in a row warns once.
    mdns = ScriptedMdns();
    // Set while the controller already exists. It takes effect because the factory in the options
    // copies the script anew for a later run.
    mdns.fail = true;
    // Indexed by run: one or two failures in a row give 10 s, three or more give 15 s, against 5 s
    // after a success.
    const std::chrono::milliseconds delays[] = {10000ms, 10000ms, 15000ms, 15000ms};
    for (int run = 0; run < 4; ++run) {
        await(devices.discover());
        EXPECT_EQ(devices.consecutiveFailures.get(), run + 1);
        EXPECT_EQ(devices.nextDiscoveryDelay(), delays[run]);
    }
    // Attempts include the successful first run, 1 + 4 = 5, whereas the failure count stands at 4.
    // The log line checked below carries both numbers.
    EXPECT_EQ(devices.mdnsAttempts.get(), 5);
    EXPECT_EQ(devices.lastError.get(), QStringLiteral("mDNS client could not start: Daemon not running"));
    const auto warnings = std::count_if(toasts.begin(), toasts.end(),
                                        [](const DeviceToast &t) { return t.title == QLatin1String("Device Discovery Issues"); });
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("mDNS discovery error (attempt 5, consecutive failures: 4): ")));

    // The schedule: a pending run, paused by stopTimer, resumed by startTimer.
    devices.startTimer();
    // The timer is started with four failures on record, so the pending delay is the slowest one.
    EXPECT_EQ(devices.discoveryTimer.get(), std::optional<std::chrono::milliseconds>(15000ms));
    devices.stopTimer();
    EXPECT_EQ(devices.discoveryTimer.get(), std::nullopt);
    await(devices.retryDiscovery());
    // One and not five: the retry clears the count before it runs, and the run then fails once
    // more.
    EXPECT_EQ(devices.consecutiveFailures.get(), 1);
}

TEST_F(Devices, RememberedHostsThenTheSweepWhenNothingWirelessIsListed)
{
    FakeCompanionDevice known;
    FakeCompanionDevice other;
    // With DNS-SD failing in each run, whatever gets listed here must come from the remembered
    // hosts or the sweep.
    mdns.fail = true;
    // The sweep sees one interface on 10.0.0.0/24 (plus ones it must skip) and hits on .7 and .9;
    // the HTTP check reaches the stand-ins on loopback instead of those addresses.
    options.listInterfaces = [] {
        return QList<SystemInterface>{
            {QStringLiteral("vEthernet (WSL)"), {QHostAddress(QStringLiteral("172.20.0.1"))}, false},
            {QStringLiteral("eth0"),
             {QHostAddress(QStringLiteral("10.0.0.5")), QHostAddress(QStringLiteral("169.254.20.1")),
              QHostAddress(QStringLiteral("fe80::1"))},
             false},
            {QStringLiteral("lo"), {QHostAddress::LocalHost}, true},
        };
    };
    QStringList connected;
    options.connector = [&connected](QString host, quint16 port, std::chrono::milliseconds) -> QCoro::Task<bool> {
        // Records probes in the order they are made, so the test can check the first and last
        // address as well as the number.
        connected << host;
        co_return port == 6000 && (host == QLatin1String("10.0.0.7") || host == QLatin1String("10.0.0.9"));
    };
    // Decides whether an open port belongs to a device. It serves both fallbacks, the check of
    // remembered hosts and the confirmation of sweep hits.
    options.httpCheck = [&](QString host, int) -> QCoro::Task<bool> {
        if (host == QLatin1String("10.0.0.7"))
            co_return true;
        if (host == QLatin1String("10.0.0.9"))
            co_return false;
        co_return false;
    };
    Json record = Json::object();
    // Dated by the real clock, since this test leaves clockMs alone; the record is thus fresh.
    record["lastSeen"] = QDateTime::currentMSecsSinceEpoch();
    record["name"] = "remembered";
    record["port"] = 0;
    await(db->put(knownDevicesStore, QStringLiteral("10.0.0.200"), record));
    DevicesController &devices = make();
    log::ScopedLogCapture logs;

    // Attempts 1 to 4: the remembered host fails its check and no sweep runs yet.
    for (int i = 0; i < 4; ++i)
        await(devices.discover());
    // The connector is used by the sweep, so an empty list shows that none has started.
    EXPECT_TRUE(connected.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("No wireless devices found via mDNS, trying known devices scan...")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Known devices scan complete: found 0 device(s)")));

    // The fifth attempt sweeps 10.0.0.1-254 in batches; .7 is added, .9 is only logged.
    await(devices.discover());
    EXPECT_EQ(connected.size(), 254);
    EXPECT_EQ(connected.first(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(connected.last(), QStringLiteral("10.0.0.254"));
    EXPECT_TRUE(logs.contains(QStringLiteral("Subnet scan: skipping virtual adapter vEthernet (WSL)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Subnet scan: skipping link-local address 169.254.20.1")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Scanning 1 subnet(s): {10.0.0}")));
    EXPECT_TRUE(logs.contains(QStringLiteral("TCP hit at 10.0.0.9:6000 but not a Pellora device, skipping")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Fallback discovery found 1 device(s), resetting failure count")));
    // The sweep learns only an address, so the name is made from it.
    ASSERT_EQ(names(), QStringList{"Device at 10.0.0.7"});
    // DNS-SD failed in all five runs, yet a device found by the fallback clears the count.
    EXPECT_EQ(devices.consecutiveFailures.get(), 0);

    // Nothing wireless again, and a sweep 60 s after the last is still cooling down.
    devices.remove(devices.devices.get()[0]);
    // Besides checking the record, stored() waits for the controller's pending writes, so the
    // removal on the next line cannot be overtaken by a late write of the same key.
    EXPECT_EQ(stored(knownDevicesStore, QStringLiteral("10.0.0.7"))["name"], "Device at 10.0.0.7");
    await(db->remove(knownDevicesStore, QStringLiteral("10.0.0.7")));
    connected.clear();
    await(devices.discover());
    EXPECT_TRUE(connected.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("Subnet scan skipped - cooldown active (")));

    // A remembered host that answers is added under its stored name; a listed hand-entered
    // device means no fallback at all.
    Json knownRecord = Json::object();
    knownRecord["lastSeen"] = QDateTime::currentMSecsSinceEpoch();
    knownRecord["name"] = "old-friend";
    knownRecord["port"] = known.port();
    await(db->put(knownDevicesStore, QStringLiteral("127.0.0.1"), knownRecord));
    // The next controller uses its own HTTP check, which would otherwise try to reach this address
    // for real.
    await(db->remove(knownDevicesStore, QStringLiteral("10.0.0.200")));
    // With no function injected the controller's own check runs, this time against the listener on
    // loopback whose port was stored above.
    options.httpCheck = nullptr;
    // Destroys the first controller before the second is created on the same database; assigning
    // in make() alone would let the two overlap. The changed options reach only the new one.
    controller.reset();
    DevicesController &second = make();
    await(second.discover());
    EXPECT_EQ(names(), QStringList{"old-friend"});
    // The capture still holds the fallback message from earlier runs, and the negative check at
    // the end would fail on it.
    logs.clear();
    second.remove(second.devices.get()[0]);
    second.add(wireless("manual-127.0.0.1-1", "bench", "127.0.0.9", other.port()));
    await(second.discover());
    EXPECT_FALSE(logs.contains(QStringLiteral("trying known devices scan")));
}

TEST_F(Devices, UsbDevicesComeAndGoWithTheirForwards)
{
    // Opening the same library file again gives the already loaded image with its static data, so
    // devices set up through this handle are the ones the controller sees. RTLD_LOCAL keeps its
    // symbols out of the global scope, hence the lookups by name.
    void *shim = dlopen(HALVEX_FAKE_USBMUX_SHIM, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(shim, nullptr);
    // Returns an untyped address. Each cast below must match the signature in the library exactly,
    // as the compiler cannot check it.
    auto fn = [shim](const char *name) { return dlsym(shim, name); };
    // Clears what an earlier use of the library in this process may have left, before the first
    // device is added.
    reinterpret_cast<void (*)()>(fn("fake_usbmux_reset"))();
    auto addDevice = reinterpret_cast<void (*)(uint32_t, int32_t, int32_t, const char *, int, const char *)>(
        fn("fake_usbmux_add_device"));
    auto liveForwards = reinterpret_cast<int (*)()>(fn("fake_usbmux_live_forwards"));
    auto removeAll = reinterpret_cast<void (*)()>(fn("fake_usbmux_remove_all"));
    addDevice(1, 1, 1, "udid-ipad", 9, "Booth iPad");
    addDevice(2, 2, 2, "udid-wifi", 9, "Network pad");  // not a USB connection: left out
    options.usbShimPath = QStringLiteral(HALVEX_FAKE_USBMUX_SHIM);
    mdns.fail = true;
    DevicesController &devices = make();
    ASSERT_TRUE(devices.usbMux() && devices.usbMux()->isAvailable());

    await(devices.discoverUsb());
    ASSERT_EQ(devices.devices.get().size(), 1);
    // A copy, because the list is emptied later in the test.
    const Device usb = devices.devices.get()[0];
    EXPECT_EQ(usb.id, QStringLiteral("udid-ipad"));
    EXPECT_EQ(usb.name, QStringLiteral("Booth iPad"));
    EXPECT_EQ(usb.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(usb.connection, DeviceConnection::usb);
    EXPECT_TRUE(devices.isEnabled(usb));
    EXPECT_EQ(reinterpret_cast<int (*)(const char *)>(fn("fake_usbmux_forward_port"))("udid-ipad"), usb.port);
    // Devices arriving over USB are listed without a "connected" toast, unlike wireless ones.
    EXPECT_TRUE(toasts.isEmpty());

    // Listed again: no second forward.
    await(devices.discoverUsb());
    EXPECT_EQ(liveForwards(), 1);

    // Unplugged: the forward closes and the entry leaves; its identifier stays enabled.
    removeAll();
    await(devices.discoverUsb());
    EXPECT_TRUE(devices.devices.get().isEmpty());
    EXPECT_EQ(liveForwards(), 0);
    // This is what lets the device come back enabled when it is plugged in again.
    EXPECT_TRUE(devices.enabled().get().contains(QStringLiteral("udid-ipad")));
    // Gives back only the handle taken by this test; the loader counts references, so one held
    // elsewhere keeps the library loaded.
    dlclose(shim);
}

TEST(DeviceModel, VirtualAdaptersAndOlderIdentifiers)
{
    for (const char *name : {"vEthernet (WSL)", "docker0", "veth1a2b", "br-5f3", "virbr0", "utun-tunnel", "VPN 2"})
        EXPECT_TRUE(isVirtualAdapter(QString::fromLatin1(name))) << name;
    // "bridge0" is the near miss: it shares its first letters with "br-5f3" but must count as a
    // real adapter.
    for (const char *name : {"eth0", "en0", "wlan0", "bridge0"})
        EXPECT_FALSE(isVirtualAdapter(QString::fromLatin1(name))) << name;
    EXPECT_GT(DevicesController::getRandomOpenPort(), 0);
}

// Goes through the properties, signal and identifier-based calls that views use, rather than the
// C++ Device type.
TEST_F(Devices, TheViewsSeeTheListAndSwitchDevices)
{
    DevicesController &devices = make();
    QStringList shown;
    // The closing time arrives as a plain number of milliseconds, so all parts can be joined into
    // one string and compared at once.
    QObject::connect(&devices, &DevicesController::toastRequested, [&](const QString &, const QString &title,
                                                                       const QString &, const QString &look, int ms) {
        shown << title + QLatin1Char('|') + look + QLatin1Char('|') + QString::number(ms);
    });
    devices.addManualDevice(QStringLiteral(" 10.2.2.2 "), 6000, QStringLiteral("bench"));
    // 70000 is above 65535, the highest port. The call is refused without an entry, and the single
    // toast checked below shows that it raised none.
    devices.addManualDevice(QStringLiteral("10.2.2.3"), 70000, QStringLiteral("bad port"));
    const QVariantList list = devices.property("devices").toList();
    ASSERT_EQ(list.size(), 1);
    const QVariantMap entry = list[0].toMap();
    EXPECT_EQ(entry.value(QStringLiteral("id")).toString(), QStringLiteral("manual-10.2.2.2-6000"));
    EXPECT_EQ(entry.value(QStringLiteral("connection")).toString(), QStringLiteral("wireless"));
    EXPECT_TRUE(entry.value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(shown, QStringList{"'bench' connected|success|5000"});

    // A view names the device by identifier, and the call counts as the user's choice. The mark
    // still goes by name, so the list holds "bench".
    devices.setDeviceEnabled(QStringLiteral("manual-10.2.2.2-6000"), false);
    // The property is read again because the list fetched earlier is a snapshot that does not
    // follow changes.
    EXPECT_FALSE(devices.property("devices").toList()[0].toMap().value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(devices.disabledByUser(), QStringList{"bench"});
    devices.removeDevice(QStringLiteral("manual-10.2.2.2-6000"));
    EXPECT_TRUE(devices.property("devices").toList().isEmpty());
    // setProperty returns true only for a declared, writable property, so this also guards the
    // name that views bind to.
    EXPECT_TRUE(devices.setProperty("showDeviceNotifications", false));
    EXPECT_FALSE(devices.showDeviceNotifications.get());
}
