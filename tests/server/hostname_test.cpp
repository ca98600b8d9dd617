// The host-name registration client over the method channel: what it asks the host, how
// it takes every kind of answer, and which address it offers.

#include "platform/log.h"
#include "platform/method_channel.h"
#include "server/hostname_registration.h"
#include "test_env.h"

#include <QVariantMap>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

// Plays the host side of a method channel and checks what MDNSHostname sends over it and makes of
// each reply. A test installs a handler through the fixture, runs a call to its end with await,
// then looks at the result, the recorded calls and the captured log. The handler and the interface
// lister are process-wide hooks, so they have to be cleared before the objects they refer to go
// away. TearDown clears the handler, while a test that sets a lister clears it itself.
class HostnameTest : public ::testing::Test
{
protected:
    void TearDown() override { MethodChannel::setMethodCallHandler(MDNSHostname::channelName, {}); }

    // Installs a host side that records the calls and answers with `answer`.
    void installHost(std::function<QVariant(const QString &, const QVariant &)> answer)
    {
        // The handler is a coroutine, so it takes its arguments by value: references could dangle
        // once it suspends. It also holds `this`, which is why it must be gone before the fixture
        // is destroyed.
        MethodChannel::setMethodCallHandler(
            MDNSHostname::channelName, [this, answer](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
                // Recorded before answering, so a call whose answer throws still counts.
                calls.append({method, arguments});
                co_return answer(method, arguments);
            });
    }

    QList<QPair<QString, QVariant>> calls;
};

TEST_F(HostnameTest, WithoutAHostPlugInRegisterAnswersFalseAndUnregisterStaysSilent)
{
    log::ScopedLogCapture capture;
    EXPECT_FALSE(await(MDNSHostname::registerHostname(QStringLiteral("pelloraprint"), QStringLiteral("192.168.1.20"))));
    EXPECT_TRUE(capture.contains(QStringLiteral("mDNS hostname registration not available on this platform")));
    // Drops the line that register just logged; otherwise the check for silence below would fail
    // on it.
    capture.clear();
    await(MDNSHostname::unregisterHostname());
    EXPECT_TRUE(capture.lines().isEmpty()) << capture.text().toStdString();
}

TEST_F(HostnameTest, RegisterSendsTheLabelAndTheAddressAndAnswersTheReply)
{
    installHost([](const QString &, const QVariant &) { return QVariant(true); });
    EXPECT_TRUE(await(MDNSHostname::registerHostname(QStringLiteral("pelloraprint"), QStringLiteral("192.168.1.20"))));
    await(MDNSHostname::unregisterHostname());
    // ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].first, QStringLiteral("register"));
    const QVariantMap args = calls[0].second.toMap();
    // The count rules out extra keys, which the two lookups below would not notice.
    EXPECT_EQ(args.size(), 2);
    EXPECT_EQ(args.value(QStringLiteral("hostname")).toString(), QStringLiteral("pelloraprint"));
    EXPECT_EQ(args.value(QStringLiteral("ipAddress")).toString(), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(calls[1].first, QStringLiteral("unregister"));
}

TEST_F(HostnameTest, EveryOtherAnswerIsFalse)
{
    struct Case {
        const char *what;
        std::function<QVariant(const QString &, const QVariant &)> answer;
        // Null means the case makes no claim about the log.
        const char *logged;
    } cases[] = {
        {"false", [](auto &, auto &) { return QVariant(false); }, nullptr},
        {"empty reply", [](auto &, auto &) { return QVariant(); }, nullptr},
        {"error reply",
         [](auto &, auto &) -> QVariant { throw PlatformException(QStringLiteral("INVALID_IP"), QStringLiteral("Invalid IPv4 address format")); },
         "mDNS hostname registration failed: Invalid IPv4 address format"},
        {"not implemented", [](auto &, auto &) -> QVariant { throw MissingPluginException(QStringLiteral("no")); },
         "mDNS hostname registration not available on this platform"},
        {"other failure", [](auto &, auto &) -> QVariant { throw std::runtime_error("channel broke"); },
         "mDNS hostname registration error: channel broke"},
    };
    for (const Case &c : cases) {
        installHost(c.answer);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        log::ScopedLogCapture capture;
        EXPECT_FALSE(await(MDNSHostname::registerHostname(QStringLiteral("pelloraprint"), QStringLiteral("10.1.2.3"))))
            << c.what;
        if (c.logged)
            EXPECT_TRUE(capture.contains(QString::fromUtf8(c.logged))) << c.what << ": " << capture.text().toStdString();
    }
}

TEST_F(HostnameTest, AFailingUnregisterIsOnlyLogged)
{
    installHost([](const QString &, const QVariant &) -> QVariant { throw std::runtime_error("host gone"); });
    log::ScopedLogCapture capture;
    // The host's exception must stop inside unregisterHostname; if it came out of await, the test
    // would fail here.
    await(MDNSHostname::unregisterHostname());
    EXPECT_TRUE(capture.contains(QStringLiteral("mDNS hostname unregister error: host gone")));
}

TEST_F(HostnameTest, ThePrimaryAddressIsTheFirstThatIsNeitherLoopbackNorLinkLocal)
{
    const auto iface = [](const char *name, QStringList addresses) {
        InterfaceAddresses i{QString::fromUtf8(name), {}};
        for (const QString &a : addresses)
            i.addresses.append(QHostAddress(a));
        return i;
    };
    struct Case {
        QList<InterfaceAddresses> interfaces;
        std::optional<QString> primary;
    } cases[] = {
        {{}, std::nullopt},
        {{iface("lo", {"127.0.0.1"}), iface("en0", {"169.254.10.2"})}, std::nullopt},
        {{iface("lo", {"127.0.0.1"}), iface("en0", {"169.254.10.2", "192.168.1.20"}), iface("en1", {"10.0.0.5"})},
         QStringLiteral("192.168.1.20")},
        {{iface("en1", {"10.0.0.5"}), iface("en0", {"192.168.1.20"})}, QStringLiteral("10.0.0.5")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MDNSHostname::primaryIPv4(c.interfaces), c.primary);
        // The same list goes through both routes: straight into primaryIPv4, then through the
        // lister that getPrimaryIPv4 asks. The lambda refers to `c`, which outlives the await
        // below.
        setInterfaceLister([&] { return c.interfaces; });
        EXPECT_EQ(await(MDNSHostname::getPrimaryIPv4()), c.primary);
    }
    // The last lister still refers to `cases`, which dies with this test. The checks above are
    // EXPECTs, so a mismatch does not skip this reset.
    setInterfaceLister({});
}

TEST_F(HostnameTest, AFailingInterfaceListGivesNoAddress)
{
    // Throws in place of returning a list, to show that the failure becomes nullopt plus a log
    // line.
    setInterfaceLister([]() -> QList<InterfaceAddresses> { throw std::runtime_error("netlink refused"); });
    log::ScopedLogCapture capture;
    EXPECT_EQ(await(MDNSHostname::getPrimaryIPv4()), std::nullopt);
    EXPECT_TRUE(capture.contains(QStringLiteral("Failed to get primary IPv4 address: netlink refused")));
    setInterfaceLister({});
}

} // namespace
