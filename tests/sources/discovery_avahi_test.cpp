// DNS-SD discovery through the Avahi client library against a real avahi-daemon in a private
// network namespace (tests/support/avahi-ns): a companion device announced with avahi-publish
// is found, resolved and listed; a service on another port is ignored; a target without an
// address is logged and left out; between runs the answers follow what is announced and
// withdrawn on the network.

#include "sources/devices_controller.h"

#include "platform/log.h"
#include "support/stores_support.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

class Publisher
{
public:
    explicit Publisher(const QStringList &args)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("avahi-publish"), args);
        m_process.waitForStarted(5000);
    }
    ~Publisher()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    // Waits until avahi-publish reports the record as established.
    bool established()
    {
        return waitUntil([&] {
            m_output += m_process.readAll();
            return m_output.contains("Established");
        }, 10s);
    }

    // Ends the announcement, as a device that leaves the network does.
    void withdraw()
    {
        m_process.terminate();
        m_process.waitForFinished(3000);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// A controller that browses only what the private Avahi namespace announces: no USB shim, no
// interfaces to sweep, and a PTR window of the given length.
std::unique_ptr<DevicesController> browsingController(const QString &dbName, std::chrono::milliseconds ptrWindow)
{
    auto db = freshDatabase(dbName);
    DevicesController::Options options;
    options.autoStart = false;
    options.usbShimPath = QStringLiteral("/nonexistent/libusbmux_shim.so");
    options.listInterfaces = [] { return QList<SystemInterface>{}; };
    options.ptrWindow = ptrWindow;
    options.addressLimit = 2s;
    return await(DevicesController::create(db, options));
}

} // namespace

TEST(DiscoveryAvahi, AnAnnouncedDeviceIsFoundAndResolved)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_AVAHI_NS"))
        GTEST_SKIP() << "runs only inside tests/support/avahi-ns";
    Publisher device({QStringLiteral("-s"), QStringLiteral("Booth Camera"), QStringLiteral("_http._tcp"), QStringLiteral("6000")});
    Publisher web({QStringLiteral("-s"), QStringLiteral("Router Admin"), QStringLiteral("_http._tcp"), QStringLiteral("80")});
    Publisher ghost({QStringLiteral("-s"), QStringLiteral("-H"), QStringLiteral("nowhere-cam.local"),
                     QStringLiteral("Ghost Camera"), QStringLiteral("_http._tcp"), QStringLiteral("6000")});
    ASSERT_TRUE(device.established());
    ASSERT_TRUE(web.established());
    ASSERT_TRUE(ghost.established());

    auto devices = browsingController(QStringLiteral("avahi-discovery"), 3s);

    log::ScopedLogCapture logs;
    await(devices->discoverMdns());
    EXPECT_EQ(devices->consecutiveFailures.get(), 0) << devices->lastError.get().value_or(QString()).toStdString();
    ASSERT_EQ(devices->devices.get().size(), 1) << logs.text().toStdString();
    const Device found = devices->devices.get()[0];
    EXPECT_EQ(found.port, 6000);
    EXPECT_FALSE(found.host.isEmpty());
    EXPECT_EQ(found.id, found.host + QStringLiteral("_6000"));
    EXPECT_FALSE(found.name.isEmpty());
    EXPECT_FALSE(found.name.contains(QLatin1Char('.')));
    EXPECT_EQ(found.connection, DeviceConnection::wireless);
    EXPECT_TRUE(logs.contains(QStringLiteral("Failed to resolve IP for nowhere-cam.local: ")));
    EXPECT_TRUE(logs.contains(QStringLiteral("mDNS discovery completed: found 1 device(s)")));
    devices->dispose();
}

TEST(DiscoveryAvahi, EachRunAnswersWhatIsAnnouncedAtItsTime)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_AVAHI_NS"))
        GTEST_SKIP() << "runs only inside tests/support/avahi-ns";
    // What an earlier test announced has gone by now.
    waitUntil([] { return false; }, 1500ms);
    auto devices = browsingController(QStringLiteral("avahi-discovery-runs"), 2s);
    const QString found = QStringLiteral("mDNS discovery completed: found 1 device(s)");

    {
        log::ScopedLogCapture logs;
        await(devices->discoverMdns());
        EXPECT_FALSE(logs.contains(found)) << logs.text().toStdString();
    }

    // Announced after a run: the next one finds it.
    Publisher late({QStringLiteral("-s"), QStringLiteral("Late Camera"), QStringLiteral("_http._tcp"), QStringLiteral("6000")});
    ASSERT_TRUE(late.established());
    {
        log::ScopedLogCapture logs;
        await(devices->discoverMdns());
        EXPECT_TRUE(logs.contains(found)) << logs.text().toStdString();
    }
    ASSERT_EQ(devices->devices.get().size(), 1);
    EXPECT_EQ(devices->devices.get()[0].port, 6000);

    // Withdrawn: a later run no longer answers it.
    late.withdraw();
    waitUntil([] { return false; }, 1500ms);
    {
        log::ScopedLogCapture logs;
        await(devices->discoverMdns());
        EXPECT_FALSE(logs.contains(found)) << logs.text().toStdString();
        EXPECT_EQ(devices->consecutiveFailures.get(), 0);
    }
    devices->dispose();
}
