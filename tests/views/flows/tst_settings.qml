import QtQuick
import QtTest

// The settings page: the quick start guide dismissed and re-opened, the hidden debug-mode
// taps, the update notice, links that are no web address, and the card layout by width.
FlowCase {
    name: "Settings"

    function test_quick_start_guide_dismiss_and_reopen() {
        openApp()
        openSettings()
        compare(waitFor("stepLabel").text, "Step 1 of 4")
        compare(find("quickStartBack").enabled, false)
        compare(find("quickStartProgress").value, 0.25)
        compare(find("reopenQuickStart"), null)
        for (let step = 2; step <= 4; ++step) {
            click("quickStartContinue")
            compare(find("stepLabel").text, "Step " + step + " of 4")
            compare(find("quickStartProgress").value, step / 4)
        }
        verify(find("quickStartContinue").text.indexOf("Finish") === 0)
        click("quickStartContinue")
        waitFor("quickStartCompleted")
        compare(station.storedSetting("quickStartSeen"), "false", "Finish stores nothing")

        click("closeCompleted")
        waitGone("quickStartGuide")
        tryVerify(function () { return station.storedSetting("quickStartSeen") === "true" })
        click("reopenQuickStart")
        waitFor("quickStartCompleted")
        compare(find("reopenQuickStart"), null, "the re-open button hides while the guide shows")
        click("reviewSteps")
        compare(waitFor("stepLabel").text, "Step 1 of 4")
        compare(find("quickStartProgress").value, 0.25)
        click("skipSetup")
        waitGone("quickStartGuide")
        verify(waitFor("reopenQuickStart") !== null)
    }

    function test_five_taps_switch_debug_mode() {
        openApp()
        openSettings()
        compare(find("webServerCard"), null)
        compare(find("networkDiagnosticsButton"), null)
        const version = waitFor("versionText")
        compare(version.text, "1.0.0 (Build 1)")
        ensureVisible(version)
        wait(50)
        for (let i = 0; i < 4; ++i)
            mouseClick(version)
        compare(lastSnackBar, "1 more taps to enable debug mode")
        mouseClick(version)
        waitSnackBar("Debug mode enabled")
        verify(waitFor("webServerCard") !== null)
        verify(find("networkDiagnosticsButton") !== null)
        tryVerify(function () { return station.storedSetting("debugMode") === "true" })
        for (let j = 0; j < 5; ++j)
            mouseClick(version)
        waitSnackBar("Debug mode disabled")
        waitGone("webServerCard")
        compare(find("networkDiagnosticsButton"), null)
    }

    function test_update_notice_and_links() {
        openApp()
        openSettings()
        const notice = waitFor("updateNotice")
        verify(notice.text.indexOf("Update available (v0.9.0.1)") >= 0, notice.text)
        click("updateNotice")
        tryVerify(function () { return station.openedUrls().indexOf("https://updates.example.com/halvex") >= 0 })
        // The remote configuration's setup guide link is no web address: it is not opened.
        click("setupGuideLink")
        waitSnackBar("Could not open link")
        compare(station.openedUrls().indexOf("file:///etc/passwd"), -1)
        click("helpButton")
        tryVerify(function () { return station.openedUrls().indexOf("https://help.example.com/halvex") >= 0 })
    }

    function test_cards_side_by_side_then_stacked() {
        appWidth = 1280
        openApp()
        openSettings()
        const printers = waitFor("printersCard")
        const devices = find("devicesCard")
        tryVerify(function () { return printers.y === devices.y && printers.x < devices.x })
        app.width = 800
        tryVerify(function () { return devices.y > printers.y && devices.x === printers.x })
    }
}
