import QtQuick
import QtTest

// The devices card over the real devices controller: empty state, discovery paused and
// resumed, a device added by hand (after a link-local suggestion) listed and enabled, its
// tick, the notices switch, and the diagnostics report on the clipboard.
FlowCase {
    name: "Devices"

    function test_devices_card_and_diagnostics() {
        openApp()
        openSettings()
        verify(waitFor("noDevices") !== null)
        const discovery = waitFor("discoveryButton")
        compare(discovery.tooltip, "Start discovery")
        compare(find("discoveryProgress"), null)
        click("discoveryButton")
        tryCompare(discovery, "tooltip", "Pause discovery")
        verify(find("discoveryProgress") !== null)
        click("discoveryButton")
        tryCompare(discovery, "tooltip", "Start discovery")

        click("addDeviceManually")
        click("suggestion_169.254.17.1")
        compare(find("addressField").text, "169.254.17.1")
        fill("addressField", "127.0.0.1:" + station.devicePort)
        click("addDeviceButton")
        const tick = waitFor("deviceCheck_manual-127.0.0.1-" + station.devicePort, 5000)
        compare(tick.text, "127.0.0.1")
        tryCompare(tick, "checked", true)
        click("deviceCheck_manual-127.0.0.1-" + station.devicePort)
        tryVerify(function () { return testProviders.devicesController.enabled.length === 0 })

        const notices = waitFor("deviceNotificationsSwitch")
        compare(notices.checked, true)
        click("deviceNotificationsSwitch")
        tryVerify(function () { return station.storedSetting("showDeviceNotifications") === "false" })

        testProviders.printController.debugMode = true
        click("networkDiagnosticsButton")
        waitFor("diagnosticsClose")
        click("copyDiagnostics")
        waitSnackBar("Diagnostics copied to clipboard")
        const report = station.clipboard()
        verify(report.indexOf("=== Pellora Halvex Network Diagnostics ===\n") === 0, report)
        verify(report.indexOf("--- Network Interfaces ---\nen5 (Ethernet) [Link-Local]\n  - 169.254.17.200\n") > 0, report)
        verify(report.indexOf("--- Connected Devices ---\n127.0.0.1 (Wi-Fi)\n  - Host: 127.0.0.1:" + station.devicePort + "\n") > 0, report)
        click("diagnosticsClose")
    }
}
