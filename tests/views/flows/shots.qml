import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// Every view of the desktop shell, at 1024x600, 1280x800 and 1920x1080 (and 800x600).
FlowCase {
    name: "Screenshots"

    readonly property var sizes: [[1024, 600, "1024x600"], [1280, 800, "1280x800"], [1920, 1080, "1920x1080"],
                                  [800, 600, "narrow"]]

    function shot(name) {
        wait(400)
        verify(station.grab(app, name), name)
    }
    function settingsScroller() {
        return find("tabView1")
    }
    function scrollTo(fraction) {
        const flick = settingsScroller().contentItem
        flick.contentY = Math.max(0, (flick.contentHeight - flick.height) * fraction)
    }
    function closePopups() {
        keyClick(Qt.Key_Escape)
        wait(300)
    }
    // componentName: the widget's path under widgets/, such as "common/ConfirmDialog".
    function ask(componentName, props) {
        const c = Qt.createComponent("qrc:/Halvex/widgets/" + componentName + ".qml")
        verify(c.status === Component.Ready, c.errorString())
        const d = c.createObject(app.contentItem, props || {})
        d.open()
        return d
    }

    function test_shots() {
        for (let i = 0; i < sizes.length; ++i) {
            const w = sizes[i][0], h = sizes[i][1], tag = sizes[i][2]
            appWidth = w
            appHeight = h
            openApp()
            waitFor("printerContinue")
            shot("printer-prompt-" + tag)
            // A printer's gear: the prompt steps aside for the setup and comes back after it.
            click("printerSetup_halvex_photo")
            tryVerify(function () { return find("printerConfigScreen") !== null }, 5000)
            settle()
            wait(800)
            shot("printer-setup-from-prompt-" + tag)
            click("backButton")
            waitFor("printerContinue")
            click("printerRadio_halvex_photo")
            shot("printer-prompt-chosen-" + tag)
            click("printerContinue")
            waitGone("printerContinue")
            shot("root-view-" + tag)

            click("loginButton")
            waitFor("loginScreen")
            shot("login-" + tag)
            click("loginSubmit")
            shot("login-errors-" + tag)
            fill("emailField", "ops@example.com")
            fill("passwordField", "wrong")
            click("loginSubmit")
            waitFor("loginErrorText", 10000)
            shot("login-error-dialog-" + tag)
            click("loginErrorClose")
            waitGone("loginErrorText")
            wait(400)
            mouseDoubleClickSequence(find("environmentCorner"))
            waitFor("productionEntry")
            shot("environment-dialog-" + tag)
            click("closeButton")
            waitGone("productionEntry")
            wait(400)
            click("backButton")
            waitGone("loginScreen")

            openSettings()
            testProviders.printController.debugMode = false
            shot("settings-top-" + tag)
            scrollTo(0.5)
            shot("settings-middle-" + tag)
            scrollTo(1)
            shot("settings-bottom-" + tag)
            scrollTo(0)
            for (let s = 2; s <= 4; ++s) {
                click("quickStartContinue")
                shot("quick-start-step" + s + "-" + tag)
            }
            click("quickStartContinue")
            shot("quick-start-completed-" + tag)
            click("closeCompleted")
            shot("settings-guide-dismissed-" + tag)

            testProviders.printController.debugMode = true
            wait(300)
            click("kioskTile")
            ensureVisible(waitFor("kioskChangePin"))
            wait(300)
            shot("settings-kiosk-card-" + tag)
            click("kioskTile")
            ensureVisible(waitFor("pinStatus"))
            wait(300)
            shot("settings-web-server-card-" + tag)
            scrollTo(1)
            shot("settings-debug-bottom-" + tag)
            scrollTo(0.6)
            shot("settings-debug-middle-" + tag)

            click("pinButton")
            fill("pinField", "12")
            shot("pin-dialog-" + tag)
            fill("pinField", "1234")
            click("saveButton")
            waitGone("pinField")
            wait(400)
            shot("settings-pin-set-" + tag)
            click("removePinButton")
            shot("remove-pin-dialog-" + tag)
            click("acceptButton")
            wait(400)

            click("resetAccount")
            shot("reset-account-dialog-" + tag)
            click("cancelButton")
            wait(400)
            click("resetHalvex")
            shot("wipe-dialog-" + tag)
            click("noButton")
            wait(400)
            click("networkDiagnosticsButton")
            wait(300)
            shot("network-diagnostics-" + tag)
            click("diagnosticsClose")
            wait(400)

            let d = ask("common/ConfirmDeleteDialog")
            shot("confirm-delete-" + tag)
            d.close()
            d = ask("common/LoadingDialog")
            shot("loading-dialog-" + tag)
            d.close()
            d = ask("settings/ManualDeviceDialog", { providers: testProviders })
            shot("manual-device-dialog-" + tag)
            fill("addressField", "192.168.1")
            click("addDeviceButton")
            shot("manual-device-dialog-error-" + tag)
            d.close()
            d = ask("common/ConfirmDialog", { title: "Logout?", text: "This will immediately disable all cloud based functionality. You can log back in at any time.", acceptText: "Logout" })
            shot("logout-dialog-" + tag)
            d.close()

            Notices.showSnackBar("Printer \"halvex_photo\" reconnected", false, 0)
            shot("snack-bar-" + tag)
            Notices.clearSnackBars()
            for (let t = 0; t < 5; ++t)
                Notices.showToast("Device " + t + " connected")
            wait(800)
            shot("toasts-" + tag)

            testProviders.printController.debugMode = false
            testProviders.printController.quickStartSeen = false
            testProviders.printController.selectPrinter("")
            app.destroy()
            app = null
            wait(300)
        }
    }
}
