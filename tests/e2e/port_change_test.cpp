// The real program's web port, as a guest on the station's network may change it. A change
// binds the new port before the old one goes: a port another program holds is refused with
// the reason, the station stays where it is and nothing is stored. A start tries the chosen
// port (the first usual port when none is chosen) before the others, and a port taken as a
// fallback is not stored as the choice, so the next start has the chosen port again. The usual
// ports (80 and 8080) are free ports of the test's own here (HALVEX_WEB_PORTS).

#include "../server/web_test_support.h"
#include "support/halvex_program.h"
#include "support/test_env.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <vector>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(2000);
}

// Distinct ports nobody listens on right now.
std::vector<quint16> freePorts(int count)
{
    std::vector<std::unique_ptr<QTcpServer>> held;
    std::vector<quint16> ports;
    for (int i = 0; i < count; ++i) {
        held.push_back(std::make_unique<QTcpServer>());
        held.back()->listen(QHostAddress::Any, 0);
        ports.push_back(held.back()->serverPort());
    }
    return ports;
}

QString url(quint16 port, const char *path)
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path));
}

bool serves(quint16 port)
{
    return fetch("GET", url(port, "/api/health")).status == 200;
}

class PortChangeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet("HALVEX_CUPSD_PID"))
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    }

    // A program in a home of its own whose usual ports are `usual`, started from the records.
    void startStation(const QString &name, const std::vector<quint16> &usual, std::optional<quint16> chosen)
    {
        home = freshDir(name);
        if (chosen)
            ASSERT_TRUE(writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(*chosen)}}));
        env = programEnvironment(home);
        keepOffTheBus(env, true);
        env.insert(QStringLiteral("HALVEX_WEB_PORTS"), QStringLiteral("%1,%2").arg(usual[0]).arg(usual[1]));
        restart();
    }

    void restart()
    {
        program.stop();
        ASSERT_TRUE(program.start(home, env)) << program.errorString().toStdString();
    }

    // The "server_port" record of its database file.
    std::optional<int> storedPort() const
    {
        const auto records = storeRecords(programDataFolder(home) + QStringLiteral("/.halvex.db"), "settings");
        const auto it = records.find("server_port");
        return it != records.end() && it->second.is_number_integer() ? std::optional<int>(it->second.get<int>())
                                                                       : std::nullopt;
    }

    // The port its settings answer (null without an answer).
    Json portSetting(quint16 port) const
    {
        const Json answer = fetch("GET", url(port, "/api/settings/server")).json();
        return answer.is_object() ? answer.value("port", Json()) : Json();
    }

    std::string log() const { return program.log().right(6000).toStdString(); }

    QString home;
    QProcessEnvironment env;
    HalvexProgram program;
};

} // namespace

TEST_F(PortChangeTest, APortAnotherProgramHoldsIsRefusedAndAFreeOneMovesTheStation)
{
    const std::vector<quint16> ports = freePorts(5);
    const quint16 chosen = ports[0], held = ports[1], next = ports[2];
    const std::vector<quint16> usual{ports[3], ports[4]};
    startStation(QStringLiteral("port-change"), usual, chosen);
    ASSERT_TRUE(waitUntil([&] { return serves(chosen); }, 60s)) << log();

    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::Any, held));
    const HttpResult refused = fetch("PUT", url(chosen, "/api/settings/server"),
                                     {{"Content-Type", "application/json"}}, QStringLiteral(R"({"port":%1})").arg(held).toUtf8());
    EXPECT_EQ(refused.status, 400) << refused.body.toStdString();
    EXPECT_EQ(refused.json(), Json({{"error", QStringLiteral("Port %1 unavailable (already in use)").arg(held).toStdString()}}));
    // Still on its port, nothing stored, no fallback taken.
    EXPECT_TRUE(serves(chosen)) << log();
    EXPECT_EQ(portSetting(chosen), chosen);
    EXPECT_EQ(storedPort(), chosen);
    EXPECT_FALSE(accepts(usual[0]));
    EXPECT_FALSE(accepts(usual[1]));

    // A restart serves on the port it had.
    restart();
    ASSERT_TRUE(waitUntil([&] { return serves(chosen); }, 60s)) << log();

    // A free port: the station moves there and lets go of the old one. The move may cut the
    // request's own connection before its answer.
    const HttpResult moved = fetch("PUT", url(chosen, "/api/settings/server"), {{"Content-Type", "application/json"}},
                                   QStringLiteral(R"({"port":%1})").arg(next).toUtf8());
    EXPECT_TRUE(moved.status == 200 || moved.status == 0) << moved.status << " " << moved.body.toStdString();
    ASSERT_TRUE(waitUntil([&] { return serves(next); }, 30s)) << log();
    EXPECT_TRUE(waitUntil([&] { return !accepts(chosen); }));
    EXPECT_EQ(storedPort(), next);
    EXPECT_EQ(portSetting(next), next);
    program.stop();
}

TEST_F(PortChangeTest, AStartWithItsPortTakenFallsBackWithoutStoringTheFallback)
{
    struct Case {
        const char *what;
        bool chosen;  // a port stored as the choice; else the first usual port is the one wanted
    };
    for (const Case &c : {Case{"chosen port", true}, Case{"no port chosen", false}}) {
        SCOPED_TRACE(c.what);
        const std::vector<quint16> ports = freePorts(3);
        const std::vector<quint16> usual{ports[1], ports[2]};
        const quint16 wanted = c.chosen ? ports[0] : usual[0];
        const quint16 fallback = c.chosen ? usual[0] : usual[1];
        auto other = std::make_unique<QTcpServer>();
        ASSERT_TRUE(other->listen(QHostAddress::Any, wanted));
        startStation(QStringLiteral("port-fallback-") + QLatin1String(c.chosen ? "chosen" : "none"), usual,
                     c.chosen ? std::optional<quint16>(wanted) : std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return serves(fallback); }, 60s)) << log();
        EXPECT_TRUE(program.log().contains(
            QStringLiteral("Port %1 unavailable (already in use), trying next...").arg(wanted).toUtf8()))
            << log();
        EXPECT_EQ(storedPort(), c.chosen ? std::optional<int>(wanted) : std::nullopt);
        EXPECT_EQ(portSetting(fallback), c.chosen ? wanted : fallback);

        // With the port free again the next start has it.
        other.reset();
        restart();
        ASSERT_TRUE(waitUntil([&] { return serves(wanted); }, 60s)) << log();
        EXPECT_FALSE(accepts(fallback));
        EXPECT_EQ(storedPort(), c.chosen ? std::optional<int>(wanted) : std::nullopt);
        program.stop();
    }
}
