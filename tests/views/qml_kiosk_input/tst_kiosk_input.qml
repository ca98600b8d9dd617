import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Halvex
import HalvexTest

// The kiosk under a guest's real input on a private X server: every kind of input keeps it
// awake, no input lets it fall idle, a tap after scrolling opens the photo, and the exit PIN
// keys stay where they are when a wrong PIN is refused.
TestCase {
    id: testCase
    name: "KioskInput"
    when: windowShown

    property PrintController controller: TestProviders.printController
    // Seconds; the guest's inputs come far more often than that.
    readonly property int timeout: 2

    Component {
        id: kioskWindow
        Window {
            width: 1024
            height: 600
            visible: true
            property alias kiosk: screen
            KioskScreen {
                id: screen
                anchors.fill: parent
                providers: TestProviders
                reloadInterval: 200
            }
        }
    }

    function child(parent, name) {
        const item = findChild(parent, name)
        verify(item, name)
        return item
    }

    function settle(kiosk) {
        tryCompare(child(kiosk, "kioskContent"), "busy", false, 15000)
    }

    function init() {
        controller.kioskSlideshowEnabled = true
        controller.kioskInactivityTimeout = timeout
        controller.kioskPhotoSource = "allEvents"
    }

    function cleanup() {
        KioskTest.removeStoredPhotos()
    }

    // The kiosk in its gallery, with photos enough that the grid scrolls at 1024x600.
    function openGallery() {
        for (let i = 0; i < 10; ++i)
            KioskTest.storePhoto()
        const w = createTemporaryObject(kioskWindow, testCase)
        verify(w)
        const kiosk = w.kiosk
        tryVerify(function() { return kiosk.photos.length === 13 }, 10000, "the stored photos")
        mouseClick(kiosk, 500, 300)
        settle(kiosk)
        compare(kiosk.kioskState, "slideshow")
        mouseClick(kiosk, 500, 300)
        settle(kiosk)
        compare(kiosk.kioskState, "gallery")
        const grid = child(kiosk, "galleryGrid")
        tryVerify(function() { return grid.contentHeight > grid.height }, 10000, "the grid scrolls")
        // Keys go to the active window.
        w.requestActivate()
        tryVerify(function() { return w.active }, 5000, "the kiosk window is active")
        return w
    }

    // One input of each kind, the n-th of a run.
    function give(kind, w, n) {
        const grid = child(w.kiosk, "galleryGrid")
        if (kind === "wheel")
            mouseWheel(grid, grid.width / 2, grid.height / 2, 0, (Math.floor(n / 4) % 2 === 0) ? -120 : 120)
        else if (kind === "key")
            keyClick(Qt.Key_Down)
        else if (kind === "pointer")
            mouseMove(grid, 100 + (n % 2) * 40, 100)
        else if (kind === "touch")
            touch.move(0, grid, 200, 150 + (n % 8) * 10).commit()
    }

    property var touch: null

    function test_inputKeepsTheKioskAwake_data() {
        return [ { tag: "wheel over the gallery", kind: "wheel" }, { tag: "keys", kind: "key" },
                 { tag: "pointer moves", kind: "pointer" }, { tag: "a long touch drag", kind: "touch" } ]
    }

    function test_inputKeepsTheKioskAwake(data) {
        const w = openGallery()
        const kiosk = w.kiosk
        const grid = child(kiosk, "galleryGrid")
        if (data.kind === "touch") {
            touch = touchEvent(grid)
            touch.press(0, grid, 200, 150).commit()
        }
        // Input every quarter second for three times the timeout.
        const started = Date.now()
        for (let n = 0; Date.now() - started < timeout * 3000; ++n) {
            give(data.kind, w, n)
            wait(250)
            compare(kiosk.kioskState, "gallery", data.kind + " " + n + ", " + (Date.now() - started) + " ms in")
        }
        if (data.kind === "touch")
            touch.release(0, grid, 200, 150).commit()
        // Once the guest stops, the kiosk falls idle.
        tryCompare(kiosk, "kioskState", "idle", timeout * 1000 + 10000)
    }

    // The pointer resting over the moving slideshow is no input; nor is typing on the exit
    // PIN keypad, under which the kiosk goes on timing out.
    function test_noGuestInputFallsIdle_data() {
        return [ { tag: "pointer resting over the slideshow", pin: false },
                 { tag: "keys typed in the exit PIN dialog", pin: true } ]
    }

    function test_noGuestInputFallsIdle(data) {
        const w = openGallery()
        const kiosk = w.kiosk
        mouseClick(child(kiosk, "galleryBack"))
        settle(kiosk)
        compare(kiosk.kioskState, "slideshow")
        if (!data.pin) {
            mouseMove(kiosk, 500, 300)
            tryCompare(kiosk, "kioskState", "idle", timeout * 1000 + 10000)
            return
        }
        verify(controller.setKioskPin("2468"))
        const corner = child(kiosk, "kioskExitCorner")
        mousePress(corner, 30, 30)
        wait(1200)
        mouseRelease(corner, 30, 30)
        const dialog = child(kiosk, "kioskPinDialog")
        tryCompare(dialog, "opened", true)
        const one = child(dialog.contentItem, "pinKey1")
        const del = child(dialog.contentItem, "pinKeyDEL")
        const started = Date.now()
        while (kiosk.kioskState !== "idle" && Date.now() - started < timeout * 1000 + 10000) {
            mouseClick(one)
            wait(150)
            mouseClick(del)
            wait(150)
        }
        compare(kiosk.kioskState, "idle", "the page times out under the open dialog")
        verify(dialog.opened)
        mouseClick(child(dialog.contentItem, "pinCancel"))
    }

    // Scrolled with the wheel, the next tap on a tile opens that photo at once.
    function test_aTapAfterScrollingOpensThePhoto() {
        const w = openGallery()
        const kiosk = w.kiosk
        const grid = child(kiosk, "galleryGrid")
        for (let i = 0; i < 3; ++i) {
            mouseWheel(grid, grid.width / 2, grid.height / 2, 0, -120)
            wait(100)
        }
        verify(grid.contentY > 0, "scrolled")
        // The first tile that shows whole, tapped right after the last turn of the wheel.
        let tile = null
        for (let i = 0; i < 13 && !tile; ++i) {
            const t = findChild(grid, "galleryTile" + i)
            if (t && t.mapToItem(grid, 0, 0).y >= 0 && t.mapToItem(grid, 0, 0).y + t.height <= grid.height)
                tile = t
        }
        verify(tile, "a tile shows whole")
        const id = tile.modelData.id
        mouseClick(tile)
        compare(kiosk.kioskState, "preview")
        compare(kiosk.selectedPhoto.id, id)
    }

    function keyPositions(dialog) {
        const names = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "DEL"]
        const list = []
        for (let i = 0; i < names.length; ++i) {
            const key = child(dialog.contentItem, "pinKey" + names[i])
            const at = key.mapToItem(null, 0, 0)
            list.push(names[i] + "@" + Math.round(at.x) + "," + Math.round(at.y))
        }
        const cancel = child(dialog.contentItem, "pinCancel").mapToItem(null, 0, 0)
        list.push("Cancel@" + Math.round(cancel.x) + "," + Math.round(cancel.y))
        list.push("panel@" + Math.round(dialog.x) + "," + Math.round(dialog.y) + " " + Math.round(dialog.width) + "x" + Math.round(dialog.height))
        return list.join(" ")
    }

    // "Incorrect PIN" shows and goes; no key moves, and nothing dark is drawn beside the panel.
    function test_pinKeysStayPut() {
        verify(controller.setKioskPin("2468"))
        // No photos: the idle logo stays beneath the dialog.
        controller.kioskPhotoSource = "selectedEvent"
        controller.kioskSelectedEventcode = ""
        const w = createTemporaryObject(kioskWindow, testCase)
        const kiosk = w.kiosk
        const logo = child(kiosk, "kioskLogo")
        tryCompare(logo, "status", Image.Ready)
        const corner = child(kiosk, "kioskExitCorner")
        mousePress(corner, 30, 30)
        wait(1200)
        mouseRelease(corner, 30, 30)
        const dialog = child(kiosk, "kioskPinDialog")
        tryCompare(dialog, "opened", true)
        wait(400)
        compare(kiosk.kioskState, "idle")
        verify(logo.mapToItem(null, 0, 0).x < dialog.x, "the logo reaches out beside the panel")
        const before = keyPositions(dialog)
        const error = child(dialog.contentItem, "pinError")
        for (let i = 0; i < 4; ++i)
            mouseClick(child(dialog.contentItem, "pinKey1"))
        tryVerify(function() { return error.visible }, 5000, "the wrong PIN is refused")
        wait(100)
        compare(keyPositions(dialog), before, "the keys with \"Incorrect PIN\" shown")
        // Beside the panel, over its whole height, nothing shows (the idle logo beneath is
        // about as wide as the panel).
        const shot = grabImage(w.contentItem)
        let brightest = 0
        for (let y = Math.max(0, Math.round(dialog.y)); y < Math.min(w.height, dialog.y + dialog.height); y += 2) {
            for (let x = Math.round(dialog.x) - 12; x < Math.round(dialog.x) - 1; ++x) {
                const c = shot.pixel(x, y)
                brightest = Math.max(brightest, c.r, c.g, c.b)
            }
        }
        verify(brightest < 8 / 255, "beside the panel: " + Math.round(brightest * 255) + " of 255")
        mouseClick(child(dialog.contentItem, "pinKey2"))
        verify(!error.visible, "the next digit clears the error")
        compare(keyPositions(dialog), before, "the keys once the error has gone")
        mouseClick(child(dialog.contentItem, "pinCancel"))
    }
}
