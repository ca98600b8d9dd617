import QtQuick
import QtQuick.Controls
import QtTest
import Halvex
import HalvexSetupTest

// The printer configuration screen on the private cupsd's photo printer "halvex_photo".
Item {
    id: root
    width: 1280
    height: 800

    Component {
        id: screenComponent
        PrinterConfigScreen {
            anchors.fill: parent
            providers: Fixture.providers
            printerName: "halvex_photo"
            printerStatus: "printing"
        }
    }

    TestCase {
        id: testCase
        name: "PrinterConfigScreen"
        when: windowShown

        function init() {
            Fixture.clearStores()
        }
        // Also after a test that failed halfway: debug mode off, as the next test expects.
        function cleanup() {
            Fixture.setDebugMode(false)
        }

        function openScreen(properties) {
            const screen = createTemporaryObject(screenComponent, root, properties || {})
            verify(screen)
            tryCompare(screen.editor, "isLoading", false, 10000)
            compare(screen.editor.errorMessage, "")
            return screen
        }

        function child(parent, name) {
            let item = null
            tryVerify(function () { item = findChild(parent, name); return item !== null }, 3000, "no " + name)
            return item
        }

        function sizeSwitch(screen, key) {
            return child(child(screen, "sizeRow_" + key), "sizeSwitch")
        }

        // The dialog the screen opened last that is still open (alerts and questions).
        function openDialog(screen, name) {
            const found = child(screen, name)
            tryVerify(function () { return found.opened }, 5000, "no open " + name)
            return found
        }

        function test_statusAndSizesShown() {
            const screen = openScreen()
            compare(child(screen, "statusText").text, "Printing")
            compare(child(screen, "printerTitle").text, "halvex_photo")
            // Two rows per driver size, all on.
            const sizes = screen.editor.sizes.length
            verify(sizes >= 4)
            compare(child(screen, "enabledBadgeText").text, String(2 * sizes))
            compare(child(screen, "changeCount").text, "No changes")
            verify(!child(screen, "saveAllButton").enabled)
            verify(!child(screen, "resetButton").visible, "the reset is for debug mode only")
        }

        function test_resetShowsInDebugModeOnly() {
            const screen = openScreen()
            const reset = child(screen, "resetButton")
            verify(!reset.visible)
            Fixture.setDebugMode(true)
            tryVerify(function () { return reset.visible }, 3000)
            mouseClick(reset)
            const question = openDialog(screen, "questionDialog")
            compare(question.title, "Reset to CDN Defaults?")
            compare(question.message, "This will clear all local settings for \"halvex_photo\" and reload from CDN.")
            mouseClick(findChild(question.footer, "questionConfirm"))
            tryCompare(child(screen, "snackText"), "text", "Settings reset. No CDN config found for this printer.", 5000)
            Fixture.setDebugMode(false)
            tryVerify(function () { return !reset.visible }, 3000)
        }

        function test_sizeOffForStripIsGoneAfterSaveAll() {
            const screen = openScreen()
            verify(Fixture.enabledSizes("strip").indexOf("Strip2x6") >= 0)
            mouseClick(sizeSwitch(screen, "Strip2x6/strip"))
            verify(screen.editor.hasUnsavedChanges)
            compare(child(screen, "changeCount").text, "\u25CF 1 unsaved change")
            compare(screen.editor.selectedPageSize, "w288h432", "the switch does not select the row")
            verify(child(child(screen, "sizeRow_Strip2x6/strip"), "modifiedDot").visible)

            // Nothing is written before Save All.
            wait(200)
            compare(Fixture.record("printer-disabled-sizes", "halvex_photo"), "")
            compare(Fixture.record("printer-options-modified", "halvex_photo"), "")
            verify(Fixture.enabledSizes("strip").indexOf("Strip2x6") >= 0)

            mouseClick(child(screen, "saveAllButton"))
            tryCompare(child(screen, "snackText"), "text", "Settings saved", 5000)
            compare(Fixture.record("printer-disabled-sizes", "halvex_photo"), "[\"Strip2x6/strip\"]")
            compare(Fixture.record("printer-options-modified", "halvex_photo"), "true")
            tryVerify(function () {
                return !Fixture.printSizesLoading() && Fixture.enabledSizes("strip").indexOf("Strip2x6") < 0
            }, 10000)
            verify(Fixture.enabledSizes("normal").indexOf("Strip2x6") >= 0, "the normal row stays on")
            verify(!screen.editor.hasUnsavedChanges)
            verify(!child(child(screen, "sizeRow_Strip2x6/strip"), "modifiedDot").visible)
            // Ctrl+S on an unchanged screen saves all the same.
            Fixture.put("printer-options-modified", "halvex_photo", "false")
            keyClick(Qt.Key_S, Qt.ControlModifier)
            tryVerify(function () { return Fixture.record("printer-options-modified", "halvex_photo") === "true" }, 5000)
        }

        function test_driverOptionReachesTheNextJob() {
            Fixture.selectPrinter("halvex_photo")
            const screen = openScreen()
            const panel = child(screen, "sizeConfigPanel")
            tryCompare(panel.cupsOptions, "state", "ready", 10000)
            // Cutter is a quick option; Finish sits in "Print Settings", closed at first.
            child(screen, "option_Cutter")
            const header = child(screen, "printSettingsHeader")
            waitForRendering(screen)  // the quick settings box above it has just appeared
            mouseClick(header)
            verify(panel.printSettingsExpanded, "the header opens the section")
            let finish = null
            tryVerify(function () { finish = findChild(screen, "option_Finish"); return finish !== null }, 3000)
            compare(finish.currentText, "Glossy", "the driver's default")
            finish.activated(finish.model.indexOf("Matte"))
            compare(screen.editor.optionsFor("w288h432", "normal").Finish, "Matte")
            verify(child(child(screen, "sizeRow_w288h432/normal"), "modifiedDot").visible)
            mouseClick(child(screen, "saveAllButton"))
            tryVerify(function () { return !screen.editor.hasUnsavedChanges }, 5000)

            const before = Fixture.capturedOptions("halvex_photo").length
            Fixture.printPhoto("w288h432")
            tryVerify(function () { return Fixture.capturedOptions("halvex_photo").length > before }, 20000)
            const jobs = Fixture.capturedOptions("halvex_photo")
            compare(jobs[jobs.length - 1].Finish, "Matte")
            compare(jobs[jobs.length - 1].PageSize, "w288h432")
        }

        function test_dragAMarginHandleThenApply() {
            const screen = openScreen()
            mouseClick(child(screen, "openVisualEditor"))
            const dialog = child(screen, "marginDialog")
            tryVerify(function () { return dialog.opened }, 5000)
            compare(dialog.title, "Adjust Print Area - " + screen.editor.selectedSize.displayName)
            compare(dialog.editor.dpiX, 300)
            const handles = dialog.handles
            tryVerify(function () { return handles.geometry.valid }, 3000)
            verify(!dialog.canvas.useFallback)
            tryVerify(function () { return dialog.canvas.isReady }, 3000)

            const top = handles.geometry.topHandle
            const x = top.x + top.width / 2
            const y = top.y + top.height / 2
            mousePress(handles, x, y)
            compare(handles.activeEdge, PrintPreviewGeometry.Top)
            for (let i = 1; i <= 10; ++i)
                mouseMove(handles, x, y + 4 * i)
            mouseRelease(handles, x, y + 40)
            compare(handles.activeEdge, -1)

            const topMm = dialog.editor.margins.topMm
            verify(topMm > 0, "dragging down widens the top margin: " + topMm)
            compare(dialog.editor.margins.bottomMm, topMm, "top and bottom are linked")
            verify(topMm <= 0.25 * screen.editor.selectedSize.height + 1e-9)
            // The handle follows the new line.
            verify(Math.abs(handles.geometry.topHandle.y + 6 - (handles.geometry.paperRect.y + topMm * handles.geometry.scale)) < 1e-6)
            mouseClick(child(dialog.contentItem, "advancedHeader"))
            compare(child(dialog.contentItem, "topMmField").text, topMm.toFixed(1))

            mouseClick(child(dialog.footer, "applyButton"))
            tryVerify(function () { return !dialog.visible }, 3000)
            tryVerify(function () { return screen.editor.hasUnsavedChanges }, 3000)
            compare(Fixture.record("printer-options", "halvex_photo/w288h432/normal"), "", "not saved yet")
            mouseClick(child(screen, "saveAllButton"))
            tryVerify(function () { return !screen.editor.hasUnsavedChanges }, 5000)
            const stored = JSON.parse(Fixture.record("printer-options", "halvex_photo/w288h432/normal"))
            compare(stored["page-top"], topMm.toFixed(2))
            compare(stored["page-bottom"], topMm.toFixed(2))
            verify(stored["page-left"] === undefined, "a margin of 0 is no entry")
        }

        function test_cancelledMarginEditorChangesNothing() {
            const screen = openScreen()
            mouseClick(child(screen, "openVisualEditor"))
            const dialog = child(screen, "marginDialog")
            tryVerify(function () { return dialog.opened }, 5000)
            mouseClick(child(dialog.footer, "resetAllButton"))
            mouseClick(child(dialog.footer, "cancelButton"))
            tryVerify(function () { return !dialog.visible }, 3000)
            wait(50)
            verify(!screen.editor.hasUnsavedChanges)
        }

        function test_leavingWithUnsavedChangesAsks() {
            const screen = openScreen()
            const closed = createTemporaryObject(spyComponent, testCase, { target: screen, signalName: "closed" })
            mouseClick(sizeSwitch(screen, "5x7/normal"))
            mouseClick(child(screen, "backButton"))
            let question = openDialog(screen, "questionDialog")
            compare(question.title, "Unsaved Changes")
            compare(question.message, "You have unsaved changes. Do you want to discard them?")
            mouseClick(findChild(question.footer, "questionCancel"))
            tryVerify(function () { return !question.visible }, 3000)
            wait(50)
            compare(closed.count, 0)
            verify(screen.editor.hasUnsavedChanges, "nothing reverted")

            mouseClick(child(screen, "backButton"))
            question = openDialog(screen, "questionDialog")
            mouseClick(findChild(question.footer, "questionConfirm"))
            tryCompare(closed, "count", 1, 3000)
            compare(Fixture.record("printer-disabled-sizes", "halvex_photo"), "", "nothing saved")
        }

        function test_leavingACleanScreenClosesAtOnce() {
            const screen = openScreen()
            const closed = createTemporaryObject(spyComponent, testCase, { target: screen, signalName: "closed" })
            mouseClick(child(screen, "backButton"))
            tryCompare(closed, "count", 1, 3000)
        }

        function test_exportThenImport() {
            Fixture.put("printer-options", "halvex_photo/5x7/normal", "{\"Finish\":\"Luster\"}")
            const path = Fixture.tempFile("halvex_photo.pcfg")
            const asked = { proposed: "", extension: "" }
            const picker = {
                saveFile: function (name) { asked.proposed = name; return Promise.resolve(path) },
                openFiles: function (extension) { asked.extension = extension; return Promise.resolve([path]) }
            }
            const screen = openScreen({ filePicker: picker })
            // An unsaved edit is not in the export.
            mouseClick(sizeSwitch(screen, "w432h576/strip"))
            mouseClick(child(screen, "exportButton"))
            tryCompare(child(screen, "snackText"), "text", "Configuration exported", 5000)
            verify(asked.proposed.startsWith("halvex_photo-") && asked.proposed.endsWith(".pcfg"), asked.proposed)
            const exported = JSON.parse(Fixture.readFile(path))
            compare(exported.printer, "halvex_photo")
            compare(exported.options["5x7/normal"].Finish, "Luster")
            verify(exported.disabledSizes === undefined)

            // Import it into cleared stores: first the unsaved edit is asked about.
            Fixture.clearStores()
            mouseClick(child(screen, "importButton"))
            const question = openDialog(screen, "questionDialog")
            compare(question.title, "Unsaved Changes")
            mouseClick(findChild(question.footer, "questionConfirm"))
            const alert = openDialog(screen, "alertDialog")
            compare(asked.extension, "pcfg")
            compare(alert.title, "Success")
            compare(alert.message, "Printer configuration successfully imported!")
            compare(Fixture.record("printer-options", "halvex_photo/5x7/normal"), "{\"Finish\":\"Luster\"}")
            mouseClick(findChild(alert.footer, "alertClose"))
            // Reloaded: the edit is gone, the imported option is in the buffer.
            tryVerify(function () { return !screen.editor.isLoading && !screen.editor.hasUnsavedChanges }, 5000)
            compare(screen.editor.optionsFor("5x7", "normal").Finish, "Luster")
            compare(screen.editor.selectedPageSize, "w288h432")
        }

        function test_importOfAnotherPlatformIsRefused() {
            const path = Fixture.tempFile("elsewhere.pcfg")
            Fixture.put("printer-options", "helper/x/normal", "{}")
            const picker = {
                saveFile: function () { return Promise.resolve(null) },
                openFiles: function () { return Promise.resolve([path]) }
            }
            // Written by hand: a file for another platform.
            const screen = openScreen({ filePicker: picker })
            screen.editor.exportConfig(path)
            tryCompare(child(screen, "snackText"), "text", "Configuration exported", 5000)
            const text = Fixture.readFile(path).replace(/"platform":"[^"]*"/, "\"platform\":\"elsewhere\"")
            Fixture.writeFile(path, text)
            mouseClick(child(screen, "importButton"))
            const alert = openDialog(screen, "alertDialog")
            compare(alert.title, "Error")
            compare(alert.message, "Configuration is not for on this platform")
            mouseClick(findChild(alert.footer, "alertClose"))
            compare(Fixture.count("printer-options"), 1)
        }

        function test_narrowFooter() {
            root.width = 800
            const screen = openScreen()
            mouseClick(sizeSwitch(screen, "5x7/strip"))
            const narrow = child(screen, "narrowChangeCount")
            compare(narrow.text, "\u25CF 1 change")
            root.width = 1280
        }

        Component {
            id: spyComponent
            SignalSpy {}
        }
    }
}
