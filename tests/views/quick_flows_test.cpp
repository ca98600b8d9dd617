// Flows a person would do on the real views (Qt Quick Test files in qml/), each against a
// fresh station: the real controllers, the fake cloud and the fixture's private cupsd.
#include "test_env.h"
#include "ui_station.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

int runFlow(const QString &file, UiStationOptions options = {})
{
    UiStation station(QFileInfo(file).baseName(), std::move(options));
    return station.runQuickTest(sourcePath(QStringLiteral("tests/views/flows/")) + file);
}

const QString selected = QStringLiteral("selectedPrinter=\"halvex_hires\"");

bool underCups()
{
    return !qEnvironmentVariableIsEmpty("HALVEX_CUPS_PORT");
}

} // namespace

class QuickFlows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!underCups())
            GTEST_SKIP() << "runs inside tests/support/cupsd-fixture";
    }
};

TEST_F(QuickFlows, ChooseThePrinterFromTheStartPrompt)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_printer_prompt.qml")), 0);
}

TEST_F(QuickFlows, NoPromptWhenAPrinterIsSelected)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_printer_prompt_selected.qml"), {"{}", {selected}}), 0);
}

TEST_F(QuickFlows, SignInWrongThenRight)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_login.qml"), {"{}", {selected}}), 0);
}

TEST_F(QuickFlows, SetChangeAndRemoveTheWebPin)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_web_pin.qml"), {"{}", {selected, QStringLiteral("debugMode=true"),
                                                                 QStringLiteral("quickStartSeen=true")}}),
              0);
}

TEST_F(QuickFlows, SettingsPage)
{
    UiStationOptions options;
    options.settings = {selected};
    options.remoteConfig = R"({"currentAppVersion": "0.9.0.1", "updateUrl": "https://updates.example.com/halvex",
                               "setupGuideUrl": "file:///etc/passwd", "helpUrl": "https://help.example.com/halvex"})";
    EXPECT_EQ(runFlow(QStringLiteral("tst_settings.qml"), options), 0);
}

TEST_F(QuickFlows, AddADeviceByHandWithItsConnectionTest)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_manual_device.qml"), {"{}", {selected}}), 0);
}

TEST_F(QuickFlows, ChooseTheCloudEnvironment)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_environment.qml"), {"{}", {selected}}), 0);
}

TEST_F(QuickFlows, MaintenanceActions)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_maintenance.qml"), {"{}", {selected, QStringLiteral("quickStartSeen=true")}}), 0);
}

TEST_F(QuickFlows, SharedSmallViews)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_shared_views.qml"), {"{}", {selected}}), 0);
}

TEST_F(QuickFlows, DevicesCardAndDiagnostics)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_devices.qml"), {"{}", {selected, QStringLiteral("quickStartSeen=true")}}), 0);
}
