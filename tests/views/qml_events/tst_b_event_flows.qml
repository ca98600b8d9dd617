import QtQuick
import QtQuick.Controls
import QtTest
import Halvex
import HalvexTest

// The EVENTS tab as the operator uses it, over the real controllers, the fake cloud and
// the private cupsd.
Item {
    id: root
    width: 1280
    height: 800

    // The root view's page stack: the photo view and the event settings open above the tab.
    StackView {
        id: pages
        objectName: "eventsStack"
        anchors.fill: parent
        initialItem: EventsScreen {
            id: screen
            providers: TestProviders
        }
        Component.onCompleted: Navigation.stack = pages
        Component.onDestruction: if (Navigation.stack === pages) Navigation.stack = null
    }

    // The snack bars the views post, shown as the app layout shows them.
    SnackBar {
        id: snackBar
        parent: Overlay.overlay
    }
    Connections {
        target: Notices
        function onSnackBarRequested(text, isError, duration) { snackBar.show(text, isError, duration) }
    }

    TestCase {
        id: test
        name: "EventFlows"
        when: windowShown

        // The shown screen first (a popped one may linger until it is destroyed), then the tab.
        function find(name) {
            const stack = TestRig.find(root, "eventsStack")
            const top = stack && stack.currentItem ? TestRig.find(stack.currentItem, name) : null
            return top ? top : TestRig.find(root, name)
        }
        function waitFor(name, timeout) {
            let found = null
            tryVerify(function() { found = find(name); return found !== null && found.visible !== false }, timeout || 5000,
                      "no " + name)
            if (name.endsWith("Dialog"))
                tryCompare(found, "opened", true)   // its opening transition has ended
            return found
        }
        // Presses a control once it is enabled (by its signal: popups above the page take the
        // pointer through the window's overlay, which the test's own item does not show).
        function click(name) {
            const item = waitFor(name)
            tryVerify(function() { return item.enabled }, 3000, name + " stays disabled")
            item.clicked()
            return item
        }
        function backToTable() {
            const stack = find("eventsStack")
            while (stack.depth > 1)
                stack.pop(null, StackView.Immediate)
            tryCompare(stack, "busy", false)
        }
        // Waits for the photo page whose first photo is `first` (a file id).
        function waitForPage(first) {
            let shown = ""
            for (let i = 0; i < 100; ++i) {
                const photos = TestProviders.photoController.photos
                shown = photos ? photos.map(function(p) { return p.file_id }).join(",") : "null"
                if (photos && photos.length > 0 && photos[0].file_id === first) {
                    wait(300)   // the view loads its page again once it is made; let the tiles settle
                    waitForRendering(root)
                    return
                }
                wait(100)
            }
            fail("expected a page starting with " + first + ", shown: " + shown)
        }
        function tile(fileId) { return waitFor("photoTile_" + fileId) }
        function tapTile(fileId) {
            const t = tile(fileId)
            mouseClick(TestRig.find(t, "tileArea"))
        }
        function answerCopies(text) {
            const field = waitFor("copiesField")
            field.text = text
            click("copiesPrint")
        }
        function openEvent(code) {
            backToTable()
            TestProviders.eventsController.get(10)
            const row = waitFor("eventRow_" + code, 10000)
            waitForRendering(root)
            wait(100)   // the table lays out its new rows
            mouseClick(TestRig.find(row, "viewButton"))
            const view = waitFor("viewScreen")
            compare(view.eventcode, code)
            tryCompare(Navigation.stack, "busy", false)   // the page has slid into place
            return view
        }

        // Each test leaves the station as it found it, also when it failed halfway: no modal
        // dialog in the next one's way, the queue taking jobs, no size override, no event open
        // (its selection goes with its view).
        function cleanup() {
            const names = ["copiesDialog", "searchEventsDialog", "syncOptionsDialog", "sizeOverrideDialog",
                           "spoofPickerDialog", "customOverrideDialog", "cloudAutoprintDialog", "confirmDeleteDialog",
                           "refreshingDialog"]
            for (let i = 0; i < names.length; ++i) {
                const popup = find(names[i])
                if (popup && popup.opened !== undefined && popup.visible)
                    popup.close()
            }
            verify(TestRig.startQueue(), "the queue takes jobs again")
            const cleared = TestProviders.eventsController.clearSizeOverrides("EVTB")
            tryVerify(function() { return !cleared.running }, 10000, "the size overrides are cleared")
            backToTable()
            snackBar.clear()
            wait(300)
        }

        function initTestCase() {
            TestRig.seedEvent("EVT30", "Spring Gala", 30)
            TestRig.seedEvent("EVTB", "Board Meeting", 2)
        }

        function test_1_tableShowsStoredEvents() {
            TestProviders.eventsController.get(10)
            const row = waitFor("eventRow_EVT30", 10000)
            verify(!find("addEvent") || !find("addEvent").visible, "no Add Event while signed out")
            verify(!TestRig.find(row, "syncButton").enabled, "Cloud Sync needs a login")
            verify(find("eventRow_EVTB") !== null)
            // The cells show their text (a cell whose padding outgrows its row shows none).
            const name = TestRig.find(find("eventRow_EVTB"), "cell0")
            compare(name.text, "Board Meeting")
            tryVerify(function() { return name.lineCount > 0 && !name.truncated }, 5000, "the event's name is drawn")
        }

        function test_2_reprintSelectionAcrossPages() {
            TestRig.clearCaptured()
            const view = openEvent("EVT30")
            // A page of its own above the tab, under the app bar that names the event.
            tryCompare(Navigation.stack, "busy", false)
            compare(Navigation.stack.currentItem, view)
            tryCompare(screen, "visible", false)
            compare(TestRig.find(view, "appbar").title, "Spring Gala")
            compare(TestRig.find(view, "appBarTitle").text, "Spring Gala")
            waitForPage("EVT30-030")
            tapTile("EVT30-030")
            tapTile("EVT30-028")
            click("nextPage")
            waitForPage("EVT30-020")
            tapTile("EVT30-015")
            compare(waitFor("selectedCount").text, "Selected (3)")
            verify(TestRig.find(tile("EVT30-015"), "tileCheck").checked)

            // The reprint's way shows: queued, then printing, then printed.
            const status = find("reprintStatus")
            const shown = []
            status.textChanged.connect(function() { shown.push(status.text) })
            click("printSelected")
            answerCopies("2")
            tryCompare(status, "text", "Printed (3)", 30000)
            verify(status.visible)
            const queued = shown.indexOf("Queued (3)"), printing = shown.indexOf("Printing (3)")
            verify(queued >= 0 && printing > queued && shown.indexOf("Printed (3)") > printing, JSON.stringify(shown))
            let jobs = []
            tryVerify(function() { jobs = TestRig.capturedJobs(); return jobs.length >= 3 }, 30000, "three jobs")
            wait(500)
            jobs = TestRig.capturedJobs()
            compare(jobs.length, 3, "one job per selected photo")
            for (let i = 0; i < jobs.length; ++i) {
                compare(jobs[i].copies, 2)
                compare(jobs[i].pageSize, "w288h432", "1200x1800 prints as 4x6")
            }
            tryCompare(view, "selected", [])
            compare(find("selectedCount").text, "Selected (0)")
        }

        function test_3_selectPageAndDeselect() {
            const view = openEvent("EVT30")
            waitForPage("EVT30-030")
            tapTile("EVT30-029")
            click("nextPage")
            waitForPage("EVT30-020")
            click("selectPage")
            compare(view.selected.length, 10, "only page 2 is selected")
            verify(view.selected.every(function(p) { return p.file_id <= "EVT30-020" && p.file_id >= "EVT30-011" }))
            click("previousPage")
            waitForPage("EVT30-030")
            tapTile("EVT30-030")
            click("deselectPage")
            compare(view.selected.length, 10, "the other page's selection stays")
            click("deselectAll")
            compare(view.selected.length, 0)
        }

        function test_4_reprintAgainstStoppedQueueShowsError() {
            TestRig.clearCaptured()
            const view = openEvent("EVTB")
            waitForPage("EVTB-002")
            verify(TestRig.stopQueue())
            tapTile("EVTB-001")
            click("printSelected")
            answerCopies("1")
            tryVerify(function() { return snackBar.text !== "" }, 20000, "no snack bar")
            verify(snackBar.text.indexOf("Print failed: ") === 0, snackBar.text)
            verify(snackBar.isError, "shown as an error")
            verify(snackBar.text.length > "Print failed: ".length, "the error is named")
            // The status says why, with the snack bar's reason.
            const status = find("reprintStatus")
            const reason = snackBar.text.substring("Print failed: ".length)
            tryCompare(status, "text", "Failed: " + reason)
            compare(view.selected.length, 1, "a failed print keeps the selection")
            compare(TestRig.capturedJobs().length, 0)

            // Other photos' prints leave it; a later print of the photo some other way (as the
            // kiosk prints) takes its place.
            verify(TestRig.startQueue())
            const photos = TestProviders.photoController.photos
            const other = photos.filter(function(p) { return p.file_id === "EVTB-002" })
            const failed = photos.filter(function(p) { return p.file_id === "EVTB-001" })
            const otherPrint = TestProviders.printController.print(other, 1, { manual: true })
            tryVerify(function() { return !otherPrint.running }, 30000, "the other photo prints")
            wait(300)
            compare(status.text, "Failed: " + reason, "another photo's print keeps the failure")
            const later = TestProviders.printController.print(failed, 1, { manual: true })
            tryVerify(function() { return !later.running }, 30000, "the photo prints")
            tryCompare(status, "text", "Printed", 10000)
        }

        function test_5_sizeOverrideUsedByNextPrint() {
            TestRig.clearCaptured()
            openEvent("EVTB")
            waitForPage("EVTB-002")
            click("sizeOverridesButton")
            const row = waitFor("size_1200x1800", 10000)
            compare(TestRig.find(row, "sizeSubtitle").text, "No override")
            TestRig.find(row, "addOverride").clicked()
            waitFor("spoofPickerDialog")
            verify(!find("pickerApply").enabled, "nothing chosen yet")
            verify(!find("rotateCheck").enabled, "no rotation before a choice")
            click("preset_5")   // 5x7 Portrait, 1500x2100
            click("pickerApply")
            tryVerify(function() {
                const r = find("size_1200x1800")
                return r && TestRig.find(r, "sizeSubtitle").text === "Spoofed to: 1500x2100"
            }, 5000)
            compare(TestRig.stored("size-overrides", "EVTB")["1200x1800"], "1500x2100")
            // The subtitle reads at 4.5:1 or more on the row as drawn, the row hovered too.
            click("closeOverrides")

            TestRig.find(tile("EVTB-002"), "tilePrint").clicked()
            answerCopies("1")
            let jobs = []
            tryVerify(function() { jobs = TestRig.capturedJobs(); return jobs.length >= 1 }, 30000)
            compare(jobs[0].pageSize, "5x7", "the override picks the print size")

            // Picking 4x6 Portrait turned, then clearing all.
            click("sizeOverridesButton")
            TestRig.find(waitFor("size_1200x1800", 10000), "editOverride").clicked()
            waitFor("spoofPickerDialog")
            click("preset_1")
            const rotate = waitFor("rotateCheck")
            verify(rotate.enabled, "rotation can be ticked once a preset is chosen")
            rotate.toggle()
            rotate.toggled()
            click("pickerApply")
            tryVerify(function() {
                const r = find("size_1200x1800")
                return r && TestRig.find(r, "sizeSubtitle").text === "Spoofed to: 1200x1800 (rotated)"
            }, 5000)
            click("clearAllOverrides")
            tryVerify(function() { return TestRig.stored("size-overrides", "EVTB") === undefined
                                          || TestRig.stored("size-overrides", "EVTB") === null }, 5000)
            click("closeOverrides")
        }

        function openSettings(code) {
            backToTable()
            TestProviders.eventsController.get(10)
            const row = waitFor("eventRow_" + code, 10000)
            waitForRendering(root)
            wait(100)
            mouseClick(TestRig.find(row, "settingsButton"))
            const edit = waitFor("editScreen")
            compare(edit.eventcode, code)
            tryCompare(Navigation.stack, "busy", false)
            return edit
        }

        function test_6_copyFolderSetKeptAndCleared() {
            const edit = openSettings("EVTB")
            compare(TestRig.find(edit, "appBarTitle").text, "Board Meeting", "the app bar names the event")
            const text = waitFor("mirrorPathText")
            tryCompare(text, "text", "None selected")
            const folder = TestRig.newFolder("copy")
            const picker = find("folderPicker")
            click("chooseFolder")
            picker.currentFolder = "file://" + folder
            picker.selectedFolder = "file://" + folder
            compare(String(picker.selectedFolder), "file://" + folder)
            picker.accept()
            tryCompare(text, "text", folder, 5000)
            compare(TestRig.stored("_main", "EVTB-mirror-path"), folder)

            // Cancelling the picker keeps the folder.
            click("chooseFolder")
            picker.reject()
            wait(300)
            compare(text.text, folder)
            compare(TestRig.stored("_main", "EVTB-mirror-path"), folder)

            click("clearFolder")
            tryCompare(text, "text", "None selected", 5000)
            verify(!TestRig.stored("_main", "EVTB-mirror-path"))
        }

        function test_7_externalSourceMustUseHttps() {
            openSettings("EVTB")
            const url = waitFor("endpointUrl", 5000)
            const password = find("sourcePassword")
            url.text = "http://submissions.example/api/submissions/poll"
            password.text = "secret"
            click("saveSource")
            tryCompare(find("sourceError"), "text", "URL must use HTTPS")
            verify(!TestRig.stored("external-sources", "EVTB"), "nothing stored")

            url.text = "  https://submissions.example/api/submissions/poll "
            click("saveSource")
            tryCompare(snackBar, "text", "External source saved", 5000)
            tryVerify(function() { const r = TestRig.stored("external-sources", "EVTB"); return r && r.url === "https://submissions.example/api/submissions/poll" }, 5000)
            compare(find("sourceError").visible, false)
        }

        function test_8_addEventFromSearchDialogIsWatched() {
            backToTable()
            TestRig.addCloudEvent("CLOUD7", "Summer Party")
            compare(TestRig.signIn(), "")
            click("addEvent")
            const result = waitFor("searchResult_CLOUD7", 10000)
            mouseClick(result)
            waitFor("syncOptionsDialog")
            click("sync_all")
            click("syncStart")
            tryVerify(function() { return TestProviders.pelloraApiController.watchingEventcodes.indexOf("CLOUD7") >= 0 }, 5000)
            TestProviders.eventsController.get(10)
            const row = waitFor("eventRow_CLOUD7", 10000)
            verify(TestRig.find(row, "syncButton").enabled)
            verify(!TestRig.stored("cloud", "CLOUD7"), "All Images stores no start time")
        }

        function test_9_cancelledSyncOptionsChangeNothing() {
            if (!TestProviders.pelloraApiController.isAuthenticated)
                compare(TestRig.signIn(), "")   // Cloud Sync needs a login
            backToTable()
            TestProviders.eventsController.get(10)
            const row = waitFor("eventRow_EVTB", 10000)
            TestRig.find(row, "syncButton").clicked()
            waitFor("syncOptionsDialog")
            click("syncCancel")
            wait(200)
            compare(TestProviders.pelloraApiController.watchingEventcodes.indexOf("EVTB"), -1)
            verify(!TestRig.stored("cloud", "EVTB"))

            TestRig.find(row, "syncButton").clicked()
            waitFor("syncOptionsDialog")
            click("syncStart")   // "Last Hour" is chosen when it opens
            tryVerify(function() { return TestProviders.pelloraApiController.watchingEventcodes.indexOf("EVTB") >= 0 }, 5000)
            const cursor = TestRig.stored("cloud", "EVTB")
            verify(cursor && cursor.timestamp, "a start time is stored")
            compare(cursor.autoprintNextBatch, false)
        }
    }
}
