// The host-name plug-in against a real avahi-daemon in a private network namespace
// (tests/support/avahi-ns): what it registers is looked up with avahi-resolve, and App's
// own client drives it over the channel as the web server does.

#include "mdns_hostname_plugin.h"
#include "plugin_registry.h"
#include "test_env.h"

#include "platform/log.h"
#include "platform/method_channel.h"
#include "server/hostname_registration.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QVariantList>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace halvex;
using namespace halvex::host;
using namespace std::chrono_literals;

namespace {

// The address avahi-resolve finds for a name, or an empty text when it finds none.
QString resolve(const QString &name)
{
    QProcess process;
    process.start(QStringLiteral("avahi-resolve"), {QStringLiteral("-4"), QStringLiteral("-n"), name});
    // Lookups can hang, so the wait is bounded; the QProcess destructor kills one that is still
    // running on return.
    test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 15s);
    const QString out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // Either sign counts as "not found": a failing exit code or no output on stdout.
    if (process.exitCode() != 0 || out.isEmpty())
        return {};
    return out.section(QLatin1Char('\t'), 1).trimmed();
}

// Looks the name up until it gives the expected answer (empty: no answer) or time is up.
bool resolvesTo(const QString &name, const QString &expected, std::chrono::seconds patience = 20s)
{
    // The time is checked after each try, so there is at least one lookup, and the last one may
    // run past the deadline.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    QString got;
    do {
        got = resolve(name);
        // With an empty expectation the first lookup without an answer is enough; a record still
        // being withdrawn is simply asked for again.
        if (got == expected)
            return true;
        // The condition never holds, so this is a plain pause between two lookups.
        test::waitUntil([] { return false; }, 200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // Records the failure with the last answer seen, which the caller's own EXPECT_TRUE could not
    // show.
    ADD_FAILURE() << name.toStdString() << " resolved to '" << got.toStdString() << "', expected '"
                  << expected.toStdString() << "'";
    return false;
}

// An invalid QVariant, written {} by the callers, leaves its key out, which is how the tests build
// calls with a missing argument.
QVariantMap args(const QVariant &hostname, const QVariant &ipAddress)
{
    QVariantMap map;
    if (hostname.isValid())
        map.insert(QStringLiteral("hostname"), hostname);
    if (ipAddress.isValid())
        map.insert(QStringLiteral("ipAddress"), ipAddress);
    return map;
}

// Collects the plug-in's log lines, which the tests use as a record of what it did and in which
// order. The tests need a daemon of their own, so they are skipped outside the namespace or
// without the lookup tool.
class MDNSHostnamePluginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("HALVEX_AVAHI_NS"))
            GTEST_SKIP() << "needs the private Avahi namespace (tests/support/avahi-ns)";
        if (QStandardPaths::findExecutable(QStringLiteral("avahi-resolve")).isEmpty())
            GTEST_SKIP() << "avahi-resolve is not installed";
    }

    MDNSHostnamePlugin::LogSink sink()
    {
        // The sink holds the fixture's address. The plug-ins are locals of the test bodies or of
        // registries there, so they end before the fixture, and lines logged by their destructors
        // still arrive.
        return [this](const QString &line) {
            lines.append(line);
            std::fprintf(stderr, "%s\n", qPrintable(line));
        };
    }

    // Counts whole lines that are equal; messages with a varying end are searched with filter()
    // instead.
    [[nodiscard]] qsizetype count(const QString &line) const { return lines.count(line); }

    QStringList lines;
};

// An error reply of the plug-in, as (code, message).
std::pair<QString, QString> errorOf(MDNSHostnamePlugin &plugin, const QString &method, const QVariant &arguments)
{
    try {
        plugin.handle(method, arguments);
    } catch (const PlatformException &e) {
        return {e.code(), e.message()};
    }
    // No error gives two empty texts, which equal none of the expected answers, so a call that
    // wrongly succeeds fails the comparison.
    return {};
}

} // namespace

TEST(MDNSHostnameAddress, readsFourBytesTheWayTheChannelPromises)
{
    struct Case {
        const char *text;
        std::optional<QByteArray> bytes;
    };
    // The text is split at the dots, parts that are no number from 0 to 255 are skipped, and
    // exactly four must be left. "1.2.3.256.4" loses 256 and gives 1, 2, 3, 4; "1.2.3. 4" loses
    // the part with the blank and has only three. "010" is decimal 10, and signs are accepted as
    // long as the value fits. The byte arrays state their length because some contain zeros, at
    // which a plain C string would end.
    const Case cases[] = {
        {"192.168.1.20", QByteArray("\xC0\xA8\x01\x14", 4)},
        {"10..0.0.1", QByteArray("\x0A\x00\x00\x01", 4)},
        {"1.2.3.4.x", QByteArray("\x01\x02\x03\x04", 4)},
        {".1.2.3.4.", QByteArray("\x01\x02\x03\x04", 4)},
        {"010.+2.255.-0", QByteArray("\x0A\x02\xFF\x00", 4)},
        {"1.2.3.256.4", QByteArray("\x01\x02\x03\x04", 4)},  // 256 is no byte: skipped
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.-1", std::nullopt},
        {"1.2.3. 4", std::nullopt},
        {"", std::nullopt},
        {"fe80::1", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MDNSHostnamePlugin::addressBytes(QString::fromUtf8(c.text)), c.bytes) << c.text;
}

TEST_F(MDNSHostnamePluginTest, appRegistersTheNameOverTheChannelAndWithdrawsIt)
{
    // Optional, so that the registry can be destroyed in the middle of the test.
    std::optional<PluginRegistry> registry;
    registry.emplace();
    MDNSHostnamePlugin::registerWith(registry->registrarForPlugin(QStringLiteral("MDNSHostnamePlugin")), sink());

    EXPECT_TRUE(test::await(MDNSHostname::registerHostname(QStringLiteral("pelloraprint"),
                                                           QStringLiteral("192.168.1.20"))));
    // The log shows the full name with its closing dot, although only the bare label was passed
    // in.
    EXPECT_TRUE(lines.contains(QStringLiteral("MDNSHostname: Registered pelloraprint.local. \u2192 192.168.1.20")))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(resolvesTo(QStringLiteral("pelloraprint.local"), QStringLiteral("192.168.1.20")));
    // The confirmation arrives after the register call has already answered, so it has to be
    // waited for.
    EXPECT_TRUE(test::waitUntil([&] { return count(QStringLiteral("MDNSHostname: Record registration confirmed")) == 1; }));

    test::await(MDNSHostname::unregisterHostname());
    EXPECT_EQ(count(QStringLiteral("MDNSHostname: Unregistered hostname")), 1);
    // An empty expectation means that the name must stop resolving.
    EXPECT_TRUE(resolvesTo(QStringLiteral("pelloraprint.local"), QString()));

    // Once the registry is gone the channel has no handler again: App fails softly.
    registry.reset();
    // Set up before the call, since it has to be in place when the message is logged.
    log::ScopedLogCapture appLog;
    EXPECT_FALSE(test::await(MDNSHostname::registerHostname(QStringLiteral("pelloraprint"),
                                                            QStringLiteral("192.168.1.20"))));
    EXPECT_TRUE(appLog.contains(QStringLiteral("mDNS hostname registration not available on this platform")));
}

TEST_F(MDNSHostnamePluginTest, badArgumentsGetTheirErrorAnswers)
{
    MDNSHostnamePlugin plugin(sink());
    // This record is the one that the refused calls below must leave untouched.
    ASSERT_EQ(plugin.handle(QStringLiteral("register"), args(QStringLiteral("pelloraargs"), QStringLiteral("10.9.8.7"))),
              QVariant(true));
    ASSERT_TRUE(resolvesTo(QStringLiteral("pelloraargs.local"), QStringLiteral("10.9.8.7")));

    // Refused before anything is withdrawn: the record stays.
    const std::pair<QString, QString> invalidArgs{QStringLiteral("INVALID_ARGS"),
                                                  QStringLiteral("Missing hostname or ipAddress")};
    // No arguments, a bare text, a list, one key missing, numbers in place of texts, and a key
    // with the wrong case. Numbers are not turned into text, and keys must match exactly.
    const QVariant badArguments[] = {
        QVariant(),
        QVariant(QStringLiteral("pelloraargs")),
        QVariant(QVariantList{QStringLiteral("pelloraargs"), QStringLiteral("10.9.8.7")}),
        args({}, QStringLiteral("10.9.8.7")),
        args(QStringLiteral("pelloraargs"), {}),
        args(QStringLiteral("pelloraargs"), 167772161),
        args(42, QStringLiteral("10.9.8.7")),
        QVariantMap{{QStringLiteral("Hostname"), QStringLiteral("pelloraargs")},
                    {QStringLiteral("ipAddress"), QStringLiteral("10.9.8.7")}},
    };
    for (const QVariant &bad : badArguments)
        EXPECT_EQ(errorOf(plugin, QStringLiteral("register"), bad), invalidArgs) << bad.toString().toStdString();
    EXPECT_TRUE(plugin.isRegistered());
    // No such line means the record was never taken down, not even to be put back afterwards.
    EXPECT_EQ(count(QStringLiteral("MDNSHostname: Unregistered hostname")), 0);
    EXPECT_TRUE(resolvesTo(QStringLiteral("pelloraargs.local"), QStringLiteral("10.9.8.7")));

    // Method names are case-sensitive. An unknown one raises a different exception from the error
    // answers above.
    EXPECT_THROW(plugin.handle(QStringLiteral("Register"), args(QStringLiteral("x"), QStringLiteral("1.2.3.4"))),
                 MissingPluginException);
    EXPECT_THROW(plugin.handle(QStringLiteral("resolve"), {}), MissingPluginException);

    // Refused for its address after the old record went: nothing is left.
    EXPECT_EQ(errorOf(plugin, QStringLiteral("register"), args(QStringLiteral("pelloraargs"), QStringLiteral("192.168.1"))),
              std::make_pair(QStringLiteral("INVALID_IP"), QStringLiteral("Invalid IPv4 address format")));
    EXPECT_FALSE(plugin.isRegistered());
    EXPECT_EQ(count(QStringLiteral("MDNSHostname: Unregistered hostname")), 1);
    EXPECT_TRUE(resolvesTo(QStringLiteral("pelloraargs.local"), QString()));

    // Nothing registered: "unregister" answers null and says nothing.
    lines.clear();
    EXPECT_TRUE(plugin.handle(QStringLiteral("unregister"), QStringLiteral("ignored")).isNull());
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
}

TEST_F(MDNSHostnamePluginTest, aRegisterWhileOneIsPendingReplacesIt)
{
    MDNSHostnamePlugin plugin(sink());
    // The second comes before the daemon has confirmed the first.
    ASSERT_EQ(plugin.handle(QStringLiteral("register"), args(QStringLiteral("pellorapending"), QStringLiteral("192.168.1.20"))),
              QVariant(true));
    ASSERT_EQ(plugin.handle(QStringLiteral("register"), args(QStringLiteral("pellorapending"), QStringLiteral("192.168.1.21"))),
              QVariant(true));
    // The whole list is compared, so it also proves that no confirmation came in between: the
    // first registration was still pending when it was replaced.
    EXPECT_EQ(lines,
              QStringList({QStringLiteral("MDNSHostname: Registered pellorapending.local. \u2192 192.168.1.20"),
                           QStringLiteral("MDNSHostname: Unregistered hostname"),
                           QStringLiteral("MDNSHostname: Registered pellorapending.local. \u2192 192.168.1.21")}));
    EXPECT_TRUE(resolvesTo(QStringLiteral("pellorapending.local"), QStringLiteral("192.168.1.21")));
    // Only the surviving registration reports; the first one's connection is gone.
    EXPECT_TRUE(test::waitUntil([&] { return count(QStringLiteral("MDNSHostname: Record registration confirmed")) >= 1; }));
    // Leaves time for a late confirmation of the first registration to appear; without the pause
    // the count of 1 could pass too early.
    test::waitUntil([] { return false; }, 2s);
    EXPECT_EQ(count(QStringLiteral("MDNSHostname: Record registration confirmed")), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(count(QStringLiteral("MDNSHostname: Unregistered hostname")), 1);
    // Asked several times, because a leftover first record could show up in some answers and not
    // in others.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(resolve(QStringLiteral("pellorapending.local")), QStringLiteral("192.168.1.21"));
}

TEST_F(MDNSHostnamePluginTest, aNameAnotherHostHoldsIsReportedNotRetried)
{
    QProcess other;
    other.start(QStringLiteral("avahi-publish"),
                {QStringLiteral("-a"), QStringLiteral("-R"), QStringLiteral("pelloraclash.local"), QStringLiteral("10.1.2.3")});
    // The other publisher must hold the name before the plug-in asks for it; otherwise the two
    // could swap roles.
    ASSERT_TRUE(resolvesTo(QStringLiteral("pelloraclash.local"), QStringLiteral("10.1.2.3")));

    MDNSHostnamePlugin plugin(sink());
    // Both replies are allowed here, depending on when the clash is noticed, and each has its own
    // set of checks.
    const QVariant reply = plugin.handle(QStringLiteral("register"),
                                         args(QStringLiteral("pelloraclash"), QStringLiteral("10.4.5.6")));
    if (reply == QVariant(true)) {
        // Found on the network: the callback says so, the registration stays as it is.
        EXPECT_TRUE(test::waitUntil([&] {
            // The error at the end of the line may vary, so only the beginning is matched. Exactly
            // one line shows that the plug-in did not try again.
            return lines.filter(QStringLiteral("MDNSHostname: Record registration callback error: ")).size() == 1;
        })) << lines.join('\n').toStdString();
        EXPECT_TRUE(plugin.isRegistered());
    } else {
        // Found at once by the daemon: refused, and no connection is left open.
        EXPECT_EQ(reply, QVariant(false));
        EXPECT_TRUE(lines.filter(QStringLiteral("MDNSHostname: Failed to register A record: ")).size() == 1)
            << lines.join('\n').toStdString();
        EXPECT_FALSE(plugin.isRegistered());
        // The connection was already open when the record was refused, so closing it logs this
        // line even though no name was held.
        EXPECT_EQ(count(QStringLiteral("MDNSHostname: Unregistered hostname")), 1);
    }
    // In both cases the first holder keeps the name.
    EXPECT_EQ(resolve(QStringLiteral("pelloraclash.local")), QStringLiteral("10.1.2.3"));
    other.terminate();
    other.waitForFinished();
}

// The D-Bus library reads the bus address once per process, so this runs in a child
// process of its own whose system bus does not exist.
TEST(MDNSHostnameWithoutDaemon, repliesFalseAndLeavesNothingOpen)
{
    // The variable tells the child from the parent; without it each child would start another one.
    if (!qEnvironmentVariableIsSet("HALVEX_TEST_NO_BUS_CHILD")) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVEX_TEST_NO_BUS_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/halvex-test-bus"));
        child.setProcessEnvironment(env);
        // Puts all of the child's output into one stream, so the failure message below can show
        // it.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Runs this same test program again, limited to this one test.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=MDNSHostnameWithoutDaemon.*")});
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
        // The parent is done; what follows runs only in the child.
        return;
    }
    // Declared before the plug-in, so it is destroyed after it and the sink's reference stays
    // valid.
    QStringList lines;
    MDNSHostnamePlugin plugin([&](const QString &line) { lines.append(line); });
    EXPECT_EQ(plugin.handle(QStringLiteral("register"), args(QStringLiteral("pelloranobus"), QStringLiteral("10.0.0.1"))),
              QVariant(false));
    // Just one line: the connection never opened, so there is no "Unregistered hostname" line as
    // in the cases where the record is refused.
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("MDNSHostname: Failed to create DNS-SD connection: -")))
        << lines[0].toStdString();
    EXPECT_FALSE(plugin.isRegistered());
}

TEST_F(MDNSHostnamePluginTest, anInvalidNameIsRefusedByTheDaemonWithoutAConnectionLeft)
{
    MDNSHostnamePlugin plugin(sink());
    // A label longer than 63 bytes is no DNS name.
    const QString tooLong(70, QLatin1Char('p'));
    EXPECT_EQ(plugin.handle(QStringLiteral("register"), args(tooLong, QStringLiteral("10.0.0.1"))), QVariant(false));
    // The dash is the start of a negative error code. The connection works and only the record is
    // refused, which is why the unregistered line follows here.
    EXPECT_EQ(lines.filter(QStringLiteral("MDNSHostname: Failed to register A record: -")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(count(QStringLiteral("MDNSHostname: Unregistered hostname")), 1);
    EXPECT_FALSE(plugin.isRegistered());
}

TEST_F(MDNSHostnamePluginTest, destroyingThePluginWithdrawsItsRecord)
{
    {
        // The inner scope ends the plug-in without an unregister call, so the withdrawal checked
        // below comes from its destructor.
        MDNSHostnamePlugin plugin(sink());
        ASSERT_EQ(plugin.handle(QStringLiteral("register"), args(QStringLiteral("pelloragone"), QStringLiteral("10.2.3.4"))),
                  QVariant(true));
        ASSERT_TRUE(resolvesTo(QStringLiteral("pelloragone.local"), QStringLiteral("10.2.3.4")));
    }
    EXPECT_EQ(count(QStringLiteral("MDNSHostname: Unregistered hostname")), 1);
    EXPECT_TRUE(resolvesTo(QStringLiteral("pelloragone.local"), QString()));
}
