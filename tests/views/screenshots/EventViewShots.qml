import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halvex

// Walks through the event views and dialogs, grabbing each scene.
ApplicationWindow {
    id: window
    width: shotWidth
    height: shotHeight
    visible: true
    Material.theme: Material.Light
    Material.primary: "#FF8800"
    Material.accent: "#E91E63"

    StackView {
        id: pages
        objectName: "eventsStack"
        anchors.fill: parent
        initialItem: EventsScreen {
            id: screen
            providers: shotProviders
        }
        Component.onCompleted: Navigation.stack = pages
    }

    function find(name) { return shots.find(window.contentItem.parent, name) }
    function closePopups() {
        const names = ["copiesDialog", "kioskCopiesDialog", "searchEventsDialog", "syncOptionsDialog", "sizeOverrideDialog",
                       "spoofPickerDialog", "customOverrideDialog", "cloudAutoprintDialog", "photoInfoDialog",
                       "debugPrintInfoDialog", "confirmDeleteDialog"]
        for (const n of names) { const p = shots.find(screen, n); if (p && p.opened) p.close() }
        const v = find("viewScreen")
        if (v) for (const n of names) { const p = shots.find(v, n); if (p && p.opened) p.close() }
    }
    function inView(name) { return shots.find(find("viewScreen"), name) }
    function stack() { return find("eventsStack") }

    property int step: 0
    // Each step acts, then the scene is grabbed after the wait.
    property var steps: [
        { name: "table-empty", act: function() { shots.clearEvents(); screen.providers.eventsController.get(10) } },
        { name: "table-few", act: function() { shots.seedEvents(4); screen.providers.eventsController.get(10) } },
        { name: "table-many", act: function() { shots.seedEvents(60); screen.providers.eventsController.get(25) } },
        { name: "search-dialog", act: function() { shots.signIn(); shots.click(screen, "addEvent") }, wait: 1200 },
        { name: "sync-options", act: function() { closePopups(); shots.find(screen, "syncOptionsDialog").ask() } },
        { name: "delete-question", act: function() { closePopups(); screen._delete("EV-none") } },
        { name: "photo-view", act: function() {
            closePopups()
            shots.seedPhotos("EV000", 24)
            screen.providers.eventsController.get(10)
        }, wait: 800 },
        { name: "photo-view-selected", act: function() {
            shots.click(shots.find(screen, "eventRow_EV000"), "viewButton")
        }, wait: 1500, after: function() {
            const v = find("viewScreen")
            const photos = screen.providers.photoController.photos
            v.selected = [photos[0], photos[2], photos[3]]
        } },
        { name: "photo-view-scrolled", act: function() {
            inView("viewFlick").contentY = 400
        } },
        { name: "copies-dialog", act: function() { inView("copiesDialog").showCopiesDialog() } },
        { name: "kiosk-copies-dialog", act: function() { closePopups(); kiosk.showKioskCopiesDialog() } },
        { name: "size-overrides", act: function() {
            closePopups(); kiosk.close()
            shots.setOverride("EV000", "1200x1800", "1500x2100:r")
            inView("sizeOverrideDialog").showSizeOverrideDialog("EV000")
        }, wait: 800 },
        { name: "spoof-picker", act: function() { inView("spoofPickerDialog").pick("1200x1800") } },
        { name: "custom-override", act: function() { inView("spoofPickerDialog").close(); inView("customOverrideDialog").ask() } },
        { name: "cloud-autoprint", act: function() { closePopups(); inView("cloudAutoprintDialog").showCloudAutoprintDialog("EV000") }, wait: 800 },
        { name: "photo-info", act: function() { closePopups(); inView("photoInfoDialog").showPhotoInfo(screen.providers.photoController.photos[0]) } },
        { name: "debug-print-info", act: function() {
            closePopups()
            inView("debugPrintInfoDialog").showDebugPrintInfo(screen.providers.photoController.photos[0]).catch(function(e) { console.log("debug info: " + e) })
        }, wait: 1500 },
        { name: "edit-screen", act: function() {
            closePopups()
            stack().pop(null, StackView.Immediate)
            shots.click(shots.find(screen, "eventRow_EV000"), "settingsButton")
        }, wait: 1200 },
        { name: "edit-screen-error", act: function() {
            const url = shots.find(find("editScreen"), "endpointUrl")
            url.text = "http://example.com/api/submissions/poll"
            shots.find(find("editScreen"), "sourcePassword").text = "secret"
            shots.click(find("editScreen"), "saveSource")
        } },
    ]

    KioskCopiesDialog { id: kiosk }

    Timer {
        id: timer
        interval: 300
        property bool grabbing: false
        onTriggered: {
            if (grabbing) {
                const s = window.steps[window.step]
                shots.grab(window, s.name)
                grabbing = false
                window.step += 1
                interval = 100
                start()
                return
            }
            if (window.step >= window.steps.length) {
                shots.quit()
                return
            }
            const s = window.steps[window.step]
            try { s.act() } catch (e) { console.log(s.name + ": " + e) }
            grabbing = true
            interval = s.wait || 500
            if (s.after)
                Qt.callLater(function() { Qt.callLater(function() { try { s.after() } catch (e) { console.log(e) } }) })
            start()
        }
    }
    Component.onCompleted: timer.start()
}
