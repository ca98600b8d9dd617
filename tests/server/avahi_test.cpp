// The web service and the emulated printers announced for real, against an avahi-daemon in
// a private network namespace (tests/support/avahi-ns) and a private cupsd, and found again
// with avahi-browse. Port 80 is free there, so the address without a port part shows too.

#include "platform/log.h"
#include "web_test_support.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

using namespace halvex;
using namespace halvex::test;

namespace {

// Starts the web server in a private network, then looks from outside with avahi-browse to see
// which services are really announced, under which name and port. The fixture builds a station
// with a selected printer, and each test makes its server from options that try port 80 before
// 8080. The tests then stop the server, occupy the port or restart the daemon, and compare the
// browse results with the server's own port and local address. Announcements travel through a
// separate daemon, so changes that take time are polled for.
struct Found {
    QString name;
    int port = 0;
};

// The resolved services of a type on the namespace's loopback ("=" lines of avahi-browse -p).
QList<Found> browse(const QString &type)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("avahi-browse"));
    // With -r each service is resolved, which is what yields its port; -p prints fields separated
    // by semicolons, and -t ends the tool after the current services instead of watching for more.
    const ToolResult r = runTool(tool, {QStringLiteral("-rpt"), type}, 20000);
    QList<Found> found;
    for (const QString &line : r.output.split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char(';'));
        // In a resolved line, field 3 is the service name and field 8 the port, hence at least
        // nine fields. Keeping only IPv4 stops a service that is also announced over IPv6 from
        // counting twice.
        if (f.size() >= 9 && f[0] == QLatin1String("=") && f[2] == QLatin1String("IPv4"))
            found.append(Found{f[3], f[8].toInt()});
    }
    return found;
}

// Name and port must match in the same entry. The list is a single snapshot, so callers waiting
// for a change have to browse again each time.
bool hasService(const QList<Found> &found, const QString &name, int port)
{
    return std::any_of(found.begin(), found.end(), [&](const Found &f) { return f.name == name && f.port == port; });
}

class AvahiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both surroundings are needed: the namespace for the daemon and the free port 80, the
        // CUPS fixture for the printer selected below.
        if (qEnvironmentVariableIsEmpty("HALVEX_AVAHI_NS") || qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
            GTEST_SKIP() << "runs only inside tests/support/avahi-ns and cupsd-fixture";
        station = std::make_unique<Station>(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_TRUE(station->select(QStringLiteral("halvex_photo")));
    }

    WebServerController::Options options()
    {
        auto o = station->webOptions();
        o.announce = true;
        o.address = QHostAddress::Any;
        // Tried in this order; 8080 is used only when 80 can't be had.
        o.ports = {80, 8080};
        o.advertiseSettle = std::chrono::milliseconds(100);
        return o;
    }

    std::unique_ptr<Station> station;
};

TEST_F(AvahiTest, TheWebServiceIsAnnouncedUnderTheHostLabelAndWithdrawnOnStop)
{
    WebServerController &web = station->makeWeb(options());
    // Has to exist before the start, or the registration message would be missed.
    log::ScopedLogCapture capture;
    await(web.start());
    ASSERT_TRUE(web.isRunning.get());
    ASSERT_EQ(web.port.get(), 80);
    EXPECT_TRUE(capture.contains(QStringLiteral("mDNS service registered: pelloraprint._http._tcp.local")))
        << capture.text().toStdString();
    EXPECT_EQ(web.localUrl(), QStringLiteral("http://pelloraprint.local"));

    EXPECT_TRUE(hasService(browse(QStringLiteral("_http._tcp")), QStringLiteral("pelloraprint"), 80));
    // The emulated printers are announced on the same port.
    ASSERT_TRUE(waitUntil([&] { return web.ippRegistry().entries().size() == 8; }));
    const QList<Found> printers = browse(QStringLiteral("_ipp._tcp"));
    EXPECT_GE(printers.size(), 8);
    for (const Found &f : printers)
        EXPECT_EQ(f.port, 80) << f.name.toStdString();

    await(web.stop());
    EXPECT_EQ(web.localUrl(), QString());
    EXPECT_TRUE(capture.contains(QStringLiteral("mDNS service unregistered")));
    // Withdrawal reaches the browser with a delay, so each round browses anew until the entry is
    // gone.
    ASSERT_TRUE(waitUntil([&] { return !hasService(browse(QStringLiteral("_http._tcp")), QStringLiteral("pelloraprint"), 80); },
                          std::chrono::seconds(10)));
}

TEST_F(AvahiTest, WithPort80TakenTheServerAndItsAddressUse8080)
{
    // Holds the port until the end of the test, so it must be listening before the server starts.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 80));
    WebServerController &web = station->makeWeb(options());
    log::ScopedLogCapture capture;
    await(web.start());
    ASSERT_TRUE(web.isRunning.get());
    EXPECT_TRUE(capture.contains(QStringLiteral("Port 80 unavailable (already in use), trying next...")));
    EXPECT_EQ(web.port.get(), 8080);
    // The fallback is not stored: the next start tries 80 again.
    EXPECT_FALSE(await(station->db->get(WebServerController::settingsStore, WebServerController::portKey)));
    EXPECT_EQ(web.localUrl(), QStringLiteral("http://pelloraprint.local:8080"));
    EXPECT_TRUE(hasService(browse(QStringLiteral("_http._tcp")), QStringLiteral("pelloraprint"), 8080));
}

TEST_F(AvahiTest, AStopWhileTheAnnouncementIsMadeLeavesNoAnnouncement)
{
    WebServerController &web = station->makeWeb(options());
    auto starting = web.start();  // runs until it waits for the daemon
    await(web.stop());
    // The interrupted start still has to run to its end, or the checks below would look at a
    // server that is halfway up.
    await(std::move(starting));
    EXPECT_FALSE(web.isRunning.get());
    EXPECT_FALSE(web.hasWebServiceBroadcast());
    // An absence can't be polled for, so the event loop runs for a fixed time in which a late
    // announcement would appear.
    QTest::qWait(1500);
    EXPECT_FALSE(hasService(browse(QStringLiteral("_http._tcp")), QStringLiteral("pelloraprint"), 80));
    EXPECT_TRUE(browse(QStringLiteral("_ipp._tcp")).isEmpty());
}

// The namespace's Avahi daemon, by the process id it wrote.
std::optional<pid_t> avahiDaemon()
{
    QFile f(QStringLiteral("/run/avahi-daemon/pid"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const int pid = f.readAll().trimmed().toInt();
    // Signal 0 sends nothing and only tests that the process exists, which rules out a stale file.
    // The check for a positive number comes first because unreadable text gives 0, and kill with 0
    // would address the test's own process group and succeed.
    return pid > 0 && ::kill(pid, 0) == 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

TEST_F(AvahiTest, AfterTheDaemonRestartsEverythingIsAnnouncedAgain)
{
    WebServerController &web = station->makeWeb(options());
    log::ScopedLogCapture capture;
    await(web.start());
    ASSERT_TRUE(web.isRunning.get());
    ASSERT_EQ(web.localUrl(), QStringLiteral("http://pelloraprint.local"));
    // All printers must be up before the daemon is ended, so that the later count measures a
    // second announcement and not the rest of the first.
    ASSERT_TRUE(waitUntil([&] { return browse(QStringLiteral("_ipp._tcp")).size() >= 8; }, std::chrono::seconds(15)));

    // The daemon goes away: nothing is announced, and the local address says so.
    const std::optional<pid_t> daemon = avahiDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(::kill(*daemon, SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return ::kill(*daemon, 0) != 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return web.localUrl().isEmpty(); }, std::chrono::seconds(5)));

    // It comes back: the web service and every emulated printer are announced again, once each.
    ASSERT_EQ(QProcess::execute(QStringLiteral("avahi-daemon"),
                                {QStringLiteral("-D"), QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits")}),
              0);
    // The start command returns when the daemon has detached; this waits until the process id file
    // names a living process again.
    ASSERT_TRUE(waitUntil([] { return avahiDaemon().has_value(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return web.localUrl() == QStringLiteral("http://pelloraprint.local"); },
                          std::chrono::seconds(15)))
        << capture.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return hasService(browse(QStringLiteral("_http._tcp")), QStringLiteral("pelloraprint"), 80); },
                          std::chrono::seconds(15)));
    QStringList names;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each round starts over, so names from an earlier, partial listing do not add up to
            // false duplicates.
            names.clear();
            for (const Found &f : browse(QStringLiteral("_ipp._tcp")))
                names << f.name;
            // Accepting more than eight lets a surplus end the wait and fail on the exact counts
            // below instead of running into the time limit.
            return names.size() >= 8;
        },
        std::chrono::seconds(20)));
    QStringList distinct = names;
    distinct.removeDuplicates();
    // The two counts catch different errors: a printer announced twice under one name gives 9
    // names but 8 distinct ones, while one announced again under a changed name gives 9 distinct.
    EXPECT_EQ(distinct.size(), 8) << names.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(names.size(), 8) << names.join(QStringLiteral(", ")).toStdString();
}

} // namespace
