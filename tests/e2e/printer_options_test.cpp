// Printer option writes through the real program, as anyone on the station's network may send
// them: a flood of option keywords and sizes the driver does not have is refused and leaves the
// database file as it was, and the printer's own options written again and again keep it small.

#include "../server/web_test_support.h"
#include "support/halvex_program.h"
#include "support/test_env.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

// Bytes of slack for what the program writes of its own meanwhile.
constexpr qint64 kSlack = 4096;

} // namespace

TEST(PrinterOptionWrites, AFloodOfForeignOptionsLeavesTheDatabaseFileAsItWas)
{
    if (!qEnvironmentVariableIsSet("HALVEX_CUPSD_PID"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    const quint16 port = freePort();
    const QString home = freshDir(QStringLiteral("printer-options"));
    ASSERT_TRUE(writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(port)}}));
    QProcessEnvironment env = programEnvironment(home);
    keepOffTheBus(env, true);
    env.insert(QStringLiteral("HALVEX_WEB_PORTS"), QString());
    HalvexProgram program;
    ASSERT_TRUE(program.start(home, env)) << program.errorString().toStdString();
    const auto log = [&] { return program.log().right(6000).toStdString(); };
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString config = base + QStringLiteral("/api/printers/halvex_photo/config");
    ASSERT_TRUE(waitUntil([&] { return fetch("GET", config).status == 200; }, 60s)) << log();

    const QString dbPath = programDataFolder(home) + QStringLiteral("/.halvex.db");
    const qint64 before = QFileInfo(dbPath).size();
    const auto put = [&](const Json &body) {
        return fetch("PUT", config, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump()));
    };

    // 2,600 new option keywords a request, then as many new sizes: each refused whole.
    for (int round = 0; round < 30; ++round) {
        Json keywords = Json::object();
        Json sizes = Json::object();
        for (int i = 0; i < 2600; ++i) {
            keywords["k" + std::to_string(round) + "_" + std::to_string(i)] = "x";
            sizes["s" + std::to_string(round) + "_" + std::to_string(i) + "/normal"] = Json::object();
        }
        const HttpResult foreignKeys = put(Json{{"options", {{"w288h432/normal", keywords}}}});
        ASSERT_EQ(foreignKeys.status, 400) << foreignKeys.body.toStdString();
        EXPECT_EQ(foreignKeys.json()["error"], "Unknown printer option: k" + std::to_string(round) + "_0");
        const HttpResult foreignSizes = put(Json{{"options", sizes}});
        ASSERT_EQ(foreignSizes.status, 400) << foreignSizes.body.toStdString();
        EXPECT_EQ(foreignSizes.json()["error"], "Unknown size or mode: s" + std::to_string(round) + "_0/normal");
    }
    EXPECT_TRUE(storeRecords(dbPath, "printer-options").empty());
    EXPECT_LT(QFileInfo(dbPath).size(), before + kSlack);

    // The printer's own options and margins, changed on every request: one record, and the
    // file stays small (rewrites are compacted away).
    for (int round = 0; round < 200; ++round) {
        const Json own = {{"Finish", round % 2 ? "Matte" : "Glossy"}, {"Cutter", "Cut2Inch"},
                          {"page-top", "2.50"}, {"scale", std::to_string(round % 7)}};
        const HttpResult written = put(Json{{"options", {{"w288h432/normal", own}}}});
        ASSERT_EQ(written.status, 200) << written.body.toStdString();
    }
    const auto records = storeRecords(dbPath, "printer-options");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at("halvex_photo/w288h432/normal"),
              Json({{"Finish", "Matte"}, {"Cutter", "Cut2Inch"}, {"page-top", "2.50"}, {"scale", "3"}}));
    EXPECT_LT(QFileInfo(dbPath).size(), before + 4 * kSlack);
    EXPECT_TRUE(program.isRunning()) << log();
    program.stop();
}
