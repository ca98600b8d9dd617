// Flows on the real root view given with the X server's own pointer and keyboard (XTEST),
// on a 1024x600 screen: what a person's clicks and keys do, popups and page stack included.
// Runs inside tests/support/with-xvfb and the cupsd fixture.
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

} // namespace

class RealInputFlows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_PORT") || qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "runs inside tests/support/with-xvfb and tests/support/cupsd-fixture";
    }
};

TEST_F(RealInputFlows, PrinterSetupFromTheStartPromptLeavesAWorkingWindow)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_real_prompt_setup.qml")), 0);
}

TEST_F(RealInputFlows, PrinterSetupFooterFitsAt1024)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_real_setup_footer.qml"), {"{}", {selected, QStringLiteral("quickStartSeen=true")}}), 0);
}

TEST_F(RealInputFlows, NamedTextsReadAgainstTheirBackgrounds)
{
    EXPECT_EQ(runFlow(QStringLiteral("tst_real_contrast.qml"), {"{}", {selected, QStringLiteral("quickStartSeen=true")}}), 0);
}
