import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Halvex
import HalvexTest

// The kiosk as guests and the operator use it, in a window of its own, over the stored
// photos of the test's database and the private cupsd.
// TestCase itself is not drawn: the views under test go into the visible root item.
Item {
    id: root
    width: 1280
    height: 800

TestCase {
    id: testCase
    name: "Kiosk"
    when: windowShown

    property PrintController controller: TestProviders.printController

    Component {
        id: kioskWindow
        Window {
            width: 1280
            height: 800
            visible: true
            property alias kiosk: screen
            property alias windowControl: control
            WindowControl { id: control; window: screen.Window.window }
            KioskScreen {
                id: screen
                anchors.fill: parent
                providers: TestProviders
                reloadInterval: 200
            }
        }
    }

    // The kiosk in the operator's application window, with its toasts and snack bars.
    Component {
        id: guestWindow
        ApplicationWindow {
            width: 1280
            height: 800
            visible: true
            property alias kiosk: screen
            property alias toasts: toastOverlay
            property alias snackBars: snackBar
            KioskScreen {
                id: screen
                anchors.fill: parent
                providers: TestProviders
                reloadInterval: 200
            }
            ToastOverlay { id: toastOverlay; parent: Overlay.overlay }
            SnackBar { id: snackBar; parent: Overlay.overlay }
        }
    }

    // A burst of stored photos, each printed as it arrives.
    Component {
        id: burstComponent
        Timer {
            property int left: 12
            interval: 250
            repeat: true
            running: true
            onTriggered: {
                KioskTest.storePhoto()
                testCase.controller.print([testCase.burstPhoto], 1, { manual: true })
                if (--left <= 0)
                    stop()
            }
        }
    }
    property var burstPhoto: null

    Component { id: galleryComponent; KioskGallery { width: 1280; height: 800 } }
    Component { id: pinComponent; Item { width: 800; height: 600; property alias dialog: pin; KioskPinDialog { id: pin } } }

    function openKiosk() {
        const window = createTemporaryObject(kioskWindow, testCase)
        verify(window)
        tryVerify(function() { return window.kiosk.photos.length === 3 }, 10000, "the stored photos with a path")
        return window
    }

    // A touch on the page, then the cross-fade to the next view ends (the views take no
    // touches while it runs).
    function touch(kiosk) {
        mouseClick(kiosk, 400, 400)
        settle(kiosk)
    }

    function settle(kiosk) {
        tryCompare(child(kiosk, "kioskContent"), "busy", false, 15000)
    }

    function tap(kiosk, name) {
        settle(kiosk)
        mouseClick(child(kiosk, name))
        settle(kiosk)
    }

    function child(parent, name) {
        const item = findChild(parent, name)
        verify(item, name)
        return item
    }

    function popupItem(kiosk, popupName, name) {
        return child(child(kiosk, popupName).contentItem, name)
    }

    // CUPS's printer list arrives on its own after start-up; the first test may begin before it.
    function selectTestQueue() {
        tryVerify(function() { return controller.selectPrinter("halvex_photo") }, 15000, "halvex_photo is listed")
    }

    function init() {
        controller.kioskSlideshowEnabled = true
        controller.kioskInactivityTimeout = 30
        controller.kioskPhotoSource = "allEvents"
    }

    // Also after a test that failed halfway: the queue takes jobs again.
    function cleanup() {
        KioskTest.removeStoredPhotos()
        verify(KioskTest.acceptJobs("halvex_photo", true), "the queue takes jobs again")
    }

    function test_1_touchWakesGalleryAndPreview() {
        const w = openKiosk()
        const kiosk = w.kiosk
        compare(kiosk.photos[0].id, "photo-2", "newest stored photo first")
        compare(kiosk.kioskState, "idle")
        verify(child(kiosk, "kioskIdleVideo").showsLogo, "no video set: the logo")
        verify(KioskTest.displayAwake, "the display stays awake while the kiosk runs")

        touch(kiosk)
        compare(kiosk.kioskState, "slideshow")
        tryVerify(function() { return findChild(kiosk, "kioskSlideshow") !== null })
        touch(kiosk)
        compare(kiosk.kioskState, "gallery")
        verify(findChild(kiosk, "kioskIdleVideo") === null, "the idle view has gone")
        verify(findChild(kiosk, "kioskSlideshow") === null, "the slideshow has gone")
        const gallery = findChild(kiosk, "kioskGallery")
        tryVerify(function() { return findChild(kiosk, "galleryTile0") !== null }, 30000)
        verify(child(kiosk, "galleryBack").visible)
        compare(child(kiosk, "galleryPageText").text, "1 / 1")
        compare(child(kiosk, "galleryCount").text, "(3 photos)")

        tap(kiosk, "galleryTile1")
        compare(kiosk.kioskState, "preview")
        compare(kiosk.selectedPhoto.id, "photo-1")
        tryVerify(function() { return findChild(kiosk, "previewBack") !== null })
        tap(kiosk, "previewBack")
        compare(kiosk.kioskState, "gallery")
        tryVerify(function() { return findChild(kiosk, "galleryBack") !== null && findChild(kiosk, "galleryBack").visible })
        tap(kiosk, "galleryBack")
        compare(kiosk.kioskState, "slideshow")
    }

    function test_2_printTwoCopies() {
        selectTestQueue()
        tryVerify(function() { return !controller.printSizesLoading && controller.printSizes.normal !== undefined }, 15000)
        KioskTest.clearCaptured("halvex_photo")
        const kiosk = openKiosk().kiosk
        touch(kiosk)
        touch(kiosk)
        tryVerify(function() { return findChild(kiosk, "galleryTile0") !== null }, 30000)
        tap(kiosk, "galleryTile0")
        compare(kiosk.selectedPhoto.id, "photo-2")
        tryVerify(function() { return findChild(kiosk, "previewPrint") !== null })
        const printButton = child(kiosk, "previewPrint")
        mouseClick(printButton)
        const dialog = child(kiosk, "kioskCopiesDialog")
        tryCompare(dialog, "opened", true)
        verify(kiosk.isPrinting)
        // A second PRINT while the question is open asks nothing more.
        mouseClick(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesPlus"))
        child(kiosk, "kioskPreview").print(kiosk.selectedPhoto)
        verify(dialog.opened)
        compare(dialog.count, 2, "the open question was not asked again")
        mouseClick(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesMinus"))

        mouseClick(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesPlus"))
        compare(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesPrint").text, "Print 2")
        mouseClick(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesPrint"))
        tryCompare(kiosk, "kioskState", "slideshow", 5000, "back to the slideshow while it prints")
        compare(kiosk.selectedPhoto, null)
        tryVerify(function() { return KioskTest.capturedJobs("halvex_photo").length === 1 }, 20000, "one CUPS job")
        const job = KioskTest.capturedJobs("halvex_photo")[0]
        compare(job.copies, 2)
        verify(job.bytes > 0)
        tryCompare(kiosk, "isPrinting", false, 10000)
        const notice = child(kiosk, "kioskPrintNotice")
        tryVerify(function() { return notice.visible }, 5000, "the guest hears the print was sent")
        verify(!notice.failed)
        compare(notice.text, "Your print is on its way!")
        tryVerify(function() { return !notice.visible }, 15000, "and the note goes again")
    }

    function test_3_cancelledCopiesKeepThePreview() {
        const kiosk = openKiosk().kiosk
        touch(kiosk)
        touch(kiosk)
        tryVerify(function() { return findChild(kiosk, "galleryTile0") !== null }, 30000)
        tap(kiosk, "galleryTile0")
        tryVerify(function() { return findChild(kiosk, "previewPrint") !== null })
        tap(kiosk, "previewPrint")
        tryCompare(child(kiosk, "kioskCopiesDialog"), "opened", true)
        mouseClick(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesCancel"))
        tryCompare(kiosk, "isPrinting", false)
        compare(kiosk.kioskState, "preview")
        verify(child(kiosk, "kioskInactivityTimer").running, "the inactivity timer runs again")
        compare(kiosk.selectedPhoto.id, "photo-2")
    }

    function test_4_aQueueThatStoppedTellsTheGuest() {
        selectTestQueue()
        verify(KioskTest.acceptJobs("halvex_photo", false))
        const kiosk = openKiosk().kiosk
        touch(kiosk)
        touch(kiosk)
        tryVerify(function() { return findChild(kiosk, "galleryTile0") !== null }, 30000)
        tap(kiosk, "galleryTile0")
        tryVerify(function() { return findChild(kiosk, "previewPrint") !== null })
        tap(kiosk, "previewPrint")
        tryCompare(child(kiosk, "kioskCopiesDialog"), "opened", true)
        mouseClick(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesPrint"))
        const notice = child(kiosk, "kioskPrintNotice")
        tryVerify(function() { return notice.visible }, 20000, "the guest hears it failed")
        verify(notice.failed)
        compare(notice.text, "Sorry, that print didn't work. Please ask the host for help.")
        tryCompare(kiosk, "isPrinting", false, 10000)
        compare(kiosk.kioskState, "slideshow", "the kiosk goes on")
    }

    function test_5_inactivityReturnsToIdle() {
        controller.kioskInactivityTimeout = 1
        const kiosk = openKiosk().kiosk
        touch(kiosk)
        touch(kiosk)
        tryVerify(function() { return findChild(kiosk, "galleryTile0") !== null }, 30000)
        tap(kiosk, "galleryTile0")
        compare(kiosk.kioskState, "preview")
        tryCompare(kiosk, "kioskState", "idle", 5000)
        compare(kiosk.selectedPhoto, null)
    }

    function test_6_withoutSlideshowATouchOpensTheGallery() {
        controller.kioskSlideshowEnabled = false
        const kiosk = openKiosk().kiosk
        touch(kiosk)
        compare(kiosk.kioskState, "gallery")
        tryVerify(function() { return findChild(kiosk, "galleryBack") !== null })
        verify(!child(kiosk, "galleryBack").visible)
    }

    function test_7_selectedEventWithoutCodeStaysIdle() {
        controller.kioskPhotoSource = "selectedEvent"
        controller.kioskSelectedEventcode = ""
        const window = createTemporaryObject(kioskWindow, testCase)
        wait(600)
        compare(window.kiosk.photos.length, 0)
        touch(window.kiosk)
        compare(window.kiosk.kioskState, "idle")
        controller.kioskSelectedEventcode = "EVT1"
        tryVerify(function() { return window.kiosk.photos.length === 3 }, 5000)
        controller.kioskSelectedEventcode = "OTHER"
        tryVerify(function() { return window.kiosk.photos.length === 0 }, 5000)
    }

    function typePin(kiosk, digits) {
        for (let i = 0; i < digits.length; ++i)
            mouseClick(popupItem(kiosk, "kioskPinDialog", "pinKey" + digits[i]))
    }

    function test_8_exitPin() {
        verify(controller.setKioskPin("2468"))
        compare(controller.kioskPinLength, 4)
        const w = openKiosk()
        const kiosk = w.kiosk
        const fullScreen = w.windowControl.setFullScreen(true)
        tryCompare(fullScreen, "running", false, 5000)
        tryCompare(w.windowControl, "fullScreen", true, 5000)
        const exited = createTemporaryObject(signalSpyComponent, testCase, { target: kiosk, signalName: "exited" })

        const corner = child(kiosk, "kioskExitCorner")
        mousePress(corner, 30, 30)
        wait(1200)
        mouseRelease(corner, 30, 30)
        const dialog = child(kiosk, "kioskPinDialog")
        tryCompare(dialog, "opened", true)

        typePin(kiosk, "1111")
        tryVerify(function() { return popupItem(kiosk, "kioskPinDialog", "pinError").visible }, 5000, "wrong PIN refused")
        verify(dialog.opened)
        compare(exited.count, 0)
        verify(w.windowControl.fullScreen, "a wrong PIN keeps the kiosk full screen")

        typePin(kiosk, "2468")
        tryCompare(exited, "count", 1, 5000)
        verify(!w.windowControl.fullScreen, "the window left full screen")
        verify(!KioskTest.displayAwake, "the display may sleep again")
    }

    function test_9_cancelThePinDialog() {
        const w = openKiosk()
        const kiosk = w.kiosk
        const corner = child(kiosk, "kioskExitCorner")
        mousePress(corner, 30, 30)
        wait(1200)
        mouseRelease(corner, 30, 30)
        tryCompare(child(kiosk, "kioskPinDialog"), "opened", true)
        mouseClick(popupItem(kiosk, "kioskPinDialog", "pinCancel"))
        tryCompare(child(kiosk, "kioskPinDialog"), "opened", false)
        verify(kiosk._alive, "the kiosk stays")
    }

    Component { id: signalSpyComponent; SignalSpy {} }

    // Nothing of the operator's is drawn over the guest screen: a toast and a snack bar
    // raised while the kiosk is up stay hidden, and show again once it has closed.
    function test_operatorNoticesStayOffTheKiosk() {
        const w = createTemporaryObject(guestWindow, testCase)
        tryVerify(function() { return w.kiosk.photos.length === 3 }, 10000)
        ToastCenter.show({ id: "discovery", title: "Device Discovery Issues", description: "2 devices not found",
                           look: "warning", autoCloseMs: 0 })
        w.snackBars.show("Printer ready", false, 10000)
        compare(w.toasts.texts, ["Device Discovery Issues"], "the toast was raised")
        wait(900)
        const image = grabImage(w.kiosk)
        const points = [[w.width - 216, w.height - 40], [w.width / 2, w.height - 40], [w.width - 30, w.height - 30]]
        for (let i = 0; i < points.length; ++i) {
            const x = points[i][0], y = points[i][1]
            verify(image.red(x, y) < 30 && image.green(x, y) < 30 && image.blue(x, y) < 30,
                   "black at " + x + "," + y)
        }
        verify(!w.toasts.visible)
        verify(!w.snackBars.visible)
        w.kiosk._close()
        verify(w.toasts.visible, "the operator sees the toasts again")
        verify(w.snackBars.visible)
        ToastCenter.dismiss("discovery")
        w.snackBars.clear()
    }

    // Real presses and releases through the window while the photos reload, new photos
    // arrive and print: every tap on the slideshow opens the gallery, also one that comes
    // while the slideshow is still fading in.
    function test_zy_tapsOnTheSlideshowUnderLoad() {
        selectTestQueue()
        tryVerify(function() { return !controller.printSizesLoading && controller.printSizes.normal !== undefined }, 15000)
        const w = openKiosk()
        const kiosk = w.kiosk
        burstPhoto = kiosk.photos[0]
        const burst = createTemporaryObject(burstComponent, testCase)
        mouseClick(kiosk, 400, 400)
        compare(kiosk.kioskState, "slideshow", "woken")
        for (let i = 0; i < 24; ++i) {
            // From 0 to 400 ms into the slideshow's fade.
            wait((i % 5) * 100)
            const x = 80 + (i * 151) % (w.width - 160)
            const y = 80 + (i * 97) % (w.height - 160)
            mousePress(kiosk, x, y)
            wait(40 + (i % 4) * 30)
            mouseRelease(kiosk, x, y)
            tryCompare(kiosk, "kioskState", "gallery", 3000, "tap " + i + " at " + x + "," + y)
            if (i === 8)
                burst.restart()
            settle(kiosk)
            mouseClick(child(kiosk, "galleryBack"))
            compare(kiosk.kioskState, "slideshow")
        }
        burst.stop()
        settle(kiosk)
        KioskTest.removeStoredPhotos()
    }

    function test_galleryPages_data() {
        return [
            { tag: "no photos", count: 0, text: "1 / 1", tiles: 0, next: false },
            { tag: "20 photos", count: 20, text: "1 / 1", tiles: 20, next: false },
            { tag: "21 photos", count: 21, text: "1 / 2", tiles: 20, next: true },
        ]
    }

    function fakePhotos(count) {
        const list = []
        for (let i = 0; i < count; ++i)
            list.push({ id: "p" + i, path: "/nonexistent/p" + i + ".jpg" })
        return list
    }

    function test_galleryPages(data) {
        const gallery = createTemporaryObject(galleryComponent, root, { photos: fakePhotos(data.count) })
        compare(findChild(gallery, "galleryPageText").text, data.text)
        compare(findChild(gallery, "galleryCount").text, "(" + data.count + " photos)")
        compare(findChild(gallery, "galleryGrid").count, data.tiles)
        verify(!findChild(gallery, "galleryFirst").enabled)
        verify(!findChild(gallery, "galleryPrevious").enabled)
        compare(findChild(gallery, "galleryNext").enabled, data.next)
        compare(findChild(gallery, "galleryLast").enabled, data.next)
        if (data.next) {
            mouseClick(findChild(gallery, "galleryLast"))
            compare(findChild(gallery, "galleryPageText").text, "2 / 2")
            compare(findChild(gallery, "galleryGrid").count, 1)
        }
    }

    // Every photo of a page can be reached, however few rows the window shows: the grid
    // scrolls, and the next page starts at its top.
    function test_galleryReachesThePagesLastPhoto_data() {
        return [ { tag: "1280x800", width: 1280, height: 800 }, { tag: "800x600", width: 800, height: 600 } ]
    }

    function test_galleryReachesThePagesLastPhoto(data) {
        const gallery = createTemporaryObject(galleryComponent, root,
                                              { photos: fakePhotos(25), width: data.width, height: data.height })
        let picked = null
        gallery.photoSelected.connect(function(photo) { picked = photo })
        const grid = findChild(gallery, "galleryGrid")
        function inView(name) {
            const tile = findChild(gallery, name)
            if (!tile)
                return false
            const top = tile.mapToItem(grid, 0, 0).y
            return top >= 0 && top + tile.height <= grid.height + 1
        }
        verify(!inView("galleryTile19"), "the page is taller than the window")
        tryVerify(function() {
            if (inView("galleryTile19"))
                return true
            mouseWheel(grid, grid.width / 2, grid.height / 2, 0, -120)
            return false
        }, 10000, "scrolled down to the 20th photo")
        tryCompare(grid, "moving", false)
        mouseClick(findChild(gallery, "galleryTile19"))
        verify(picked)
        compare(picked.id, "p19")
        mouseClick(findChild(gallery, "galleryNext"))
        compare(findChild(gallery, "galleryPageText").text, "2 / 2")
        verify(inView("galleryTile0"), "the next page shows its first row")
    }

    // Each photo starts enlarged, so its very first move pans as well as zooms; no pose
    // zooms past 1.1 or uncovers an edge.
    function test_slideshowPansFromTheFirstMove() {
        const show = createTemporaryObject(slideshowComponent, root, { photos: fakePhotos(2), intervalSeconds: 3 })
        let panned = 0
        for (let i = 0; i < 20; ++i) {
            show._start()
            const m = show.lastMove
            const poses = [[m.fromScale, m.fromX, m.fromY], [m.toScale, m.toX, m.toY]]
            for (let p = 0; p < 2; ++p) {
                const scale = poses[p][0]
                verify(scale > 1 && scale <= 1.1, "zoom " + scale)
                verify(Math.abs(poses[p][1]) <= (scale - 1) * m.width / 2 + 1e-6, "x inside the edges")
                verify(Math.abs(poses[p][2]) <= (scale - 1) * m.height / 2 + 1e-6, "y inside the edges")
            }
            if (Math.abs(m.toX - m.fromX) > 1 || Math.abs(m.toY - m.fromY) > 1)
                panned += 1
        }
        verify(panned >= 18, "first moves that pan: " + panned)
    }

    function test_galleryShrinksToItsLastPage() {
        const gallery = createTemporaryObject(galleryComponent, root, { photos: fakePhotos(50) })
        mouseClick(findChild(gallery, "galleryLast"))
        compare(findChild(gallery, "galleryPageText").text, "3 / 3")
        gallery.photos = fakePhotos(30)
        compare(findChild(gallery, "galleryPageText").text, "2 / 2")
    }

    Component { id: slideshowComponent; KioskSlideshow { width: 640; height: 400 } }

    // Each move lasts from the interval up to (not including) the rounded 1.5 times it.
    function test_slideshowMoveLengths_data() {
        return [ { tag: "3 s", interval: 3, low: 3000, high: 5000 },
                 { tag: "5 s", interval: 5, low: 5000, high: 8000 },
                 { tag: "15 s", interval: 15, low: 15000, high: 23000 } ]
    }

    function test_slideshowMoveLengths(data) {
        const show = createTemporaryObject(slideshowComponent, root, { intervalSeconds: data.interval })
        for (let i = 0; i < 200; ++i) {
            const d = show.moveDuration()
            verify(d >= data.low && d < data.high, d)
        }
    }

    function test_slideshowTapsAndRestarts() {
        let taps = 0
        const show = createTemporaryObject(slideshowComponent, root, { photos: [] })
        show.tapped.connect(function() { taps += 1 })
        mouseClick(show, 100, 100)
        compare(taps, 0, "an empty show takes no taps")
        show.photos = fakePhotos(2)
        mouseClick(show, 100, 100)
        compare(taps, 1)
        show._index = 1
        show.photos = fakePhotos(2)
        compare(show._index, 1, "the same count keeps the show running")
        show.photos = fakePhotos(3)
        compare(show._index, 0, "a new count starts again at the newest")
    }

    // Pictures of every kiosk state and dialog, for people to look at (only when asked for,
    // under a real display: scripts/kiosk-screenshots).
    function shoot(w, name) {
        wait(700)
        const path = KioskTest.screenshotDir + "/" + name + "-" + w.width + "x" + w.height + ".png"
        let saved = null
        w.contentItem.grabToImage(function(result) { saved = result.saveToFile(path) })
        tryVerify(function() { return saved !== null }, 5000)
        verify(saved, path)
    }

    function test_zz_screenshots() {
        if (!KioskTest.screenshotDir)
            skip("no screenshot folder asked for")
        controller.kioskSlideshowInterval = 3
        const sizes = [[800, 600], [1024, 600], [1280, 800], [1920, 1080]]
        for (let s = 0; s < sizes.length; ++s) {
            const w = openKiosk()
            w.width = sizes[s][0]
            w.height = sizes[s][1]
            const kiosk = w.kiosk
            shoot(w, "kiosk-idle")
            touch(kiosk)
            wait(2500)
            shoot(w, "kiosk-slideshow")
            touch(kiosk)
            shoot(w, "kiosk-gallery")
            tap(kiosk, "galleryTile0")
            shoot(w, "kiosk-preview")
            tap(kiosk, "previewPrint")
            shoot(w, "kiosk-copies")
            mouseClick(popupItem(kiosk, "kioskCopiesDialog", "kioskCopiesCancel"))
            wait(400)
            tap(kiosk, "previewBack")
            child(kiosk, "kioskPrintNotice").show(false)
            shoot(w, "kiosk-print-sent")
            child(kiosk, "kioskPrintNotice").show(true)
            shoot(w, "kiosk-print-failed")
            const corner = child(kiosk, "kioskExitCorner")
            mousePress(corner, 30, 30)
            wait(1200)
            mouseRelease(corner, 30, 30)
            typePin(kiosk, "1")
            shoot(w, "kiosk-pin")
            typePin(kiosk, "999")
            shoot(w, "kiosk-pin-wrong")
            mouseClick(popupItem(kiosk, "kioskPinDialog", "pinCancel"))
            w.destroy()
            wait(200)
        }
    }
}
}
