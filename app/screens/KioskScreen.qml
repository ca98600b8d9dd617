import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halvex

// The guest mode of the print station: idle video or logo, a touch wakes it into the
// slideshow or the gallery, a guest opens one photo and prints it; it falls back to idle
// after a while without touches. Only the exit PIN (a long press on the hidden top-right
// corner) leaves it. The settings card puts the window into full screen before it opens.
Rectangle {
    id: kiosk
    objectName: "kioskScreen"
    color: "black"
    Material.theme: Material.Dark
    Material.accent: "#FF8800"

    property Providers providers
    readonly property PrintController controller: providers ? providers.printController : null

    // How often the photos are read again (milliseconds).
    property int reloadInterval: 3000
    // Shown to the guest once the print was sent, or when it could not be.
    readonly property string printSentText: "Your print is on its way!"
    readonly property string printFailedText: "Sorry, that print didn't work. Please ask the host for help."

    // "idle", "slideshow", "gallery" or "preview".
    property string kioskState: "idle"
    property var photos: []
    property var selectedPhoto: null
    property bool isPrinting: false
    property bool _alive: true

    // Emitted once the operator has left with the right PIN (after full screen was left).
    signal exited()

    readonly property bool _slideshowEnabled: controller ? controller.kioskSlideshowEnabled : true

    WindowControl {
        id: windowControl
        window: kiosk.Window.window
        keepDisplayAwake: kiosk._alive
    }

    KioskPhotoLoader { id: loader; database: kiosk.providers ? kiosk.providers.database : null }

    // Whatever a guest does in the window keeps the kiosk awake: scrolling the gallery with a
    // wheel or trackpad, a key, a pointer that moves, as well as a press. Input inside an open
    // dialog is the dialog's: the copies question holds the timer itself, and the exit PIN
    // keypad leaves it running.
    GuestActivity {
        window: kiosk.Window.window
        enabled: kiosk._alive && !copiesDialog.visible && !pinDialog.visible
        onActivity: kiosk._resetInactivityTimer()
    }

    function _loadPhotos() {
        if (!_alive || !controller)
            return
        loader.load(kiosk.controller.kioskPhotoSource, kiosk.controller.kioskSelectedEventcode).then(function(list) {
            if (!kiosk._alive)
                return
            kiosk.photos = list
            kiosk._updateStateFromPhotos()
        }, function(error) {
            console.warn("Kiosk: the photos could not be read:", error)
        })
    }

    function _updateStateFromPhotos() {
        if (photos.length === 0 && (kioskState === "slideshow" || kioskState === "gallery"))
            kioskState = "idle"
    }

    function _resetInactivityTimer() {
        inactivityTimer.stop()
        if (!_alive || !controller)
            return
        inactivityTimer.interval = Math.max(1, controller.kioskInactivityTimeout) * 1000
        inactivityTimer.start()
    }

    // Every press on the page: wakes the idle view, restarts the inactivity timer. Answers
    // whether it was the idle view's.
    function _pointerDown() {
        const waking = kioskState === "idle"
        if (waking && photos.length > 0)
            kioskState = _wakeState()
        _resetInactivityTimer()
        return waking
    }

    function _wakeState() {
        return _slideshowEnabled ? "slideshow" : "gallery"
    }

    function _handlePrint(photo) {
        if (isPrinting)
            return
        isPrinting = true
        inactivityTimer.stop()
        copiesDialog.showKioskCopiesDialog().then(function(copies) {
            if (!kiosk._alive)
                return
            if (copies === null || copies === undefined) {
                kiosk.isPrinting = false
                kiosk._resetInactivityTimer()
                return
            }
            kiosk.kioskState = kiosk._wakeState()
            kiosk.selectedPhoto = null
            kiosk._print(photo, copies).then(function() {
                if (!kiosk._alive)
                    return
                kiosk.isPrinting = false
                kiosk._resetInactivityTimer()
            })
        })
    }

    // Sends one photo with the event's size overrides; the guest hears that it was sent, or
    // in plain words that it failed, and the error itself goes to the log for the operator.
    function _print(photo, copies) {
        const events = kiosk.providers ? kiosk.providers.eventsController : null
        const overrides = events && photo.eventcode ? Promise.resolve(events.getSizeOverrides(photo.eventcode))
                                                      .catch(function() { return {} })
                                                    : Promise.resolve({})
        return overrides.then(function(sizeOverrides) {
            return Promise.resolve(kiosk.controller.print([photo], copies,
                                                    { sizeOverrides: sizeOverrides || {}, manual: true }))
        }).then(function() {
            if (kiosk._alive)
                printNotice.show(false)
        }, function(error) {
            console.warn("Kiosk print failed:", error)
            if (kiosk._alive)
                printNotice.show(true)
        })
    }

    function _showExitDialog() {
        if (!controller)
            return
        pinDialog.pinLength = Math.max(1, controller.kioskPinLength)
        pinDialog.ask().then(function(right) {
            if (right !== true || !kiosk._alive)
                return
            windowControl.setFullScreen(false).then(function() {
                if (!kiosk._alive)
                    return
                kiosk._close()
            }, function() { if (kiosk._alive) kiosk._close() })
        })
    }

    function _close() {
        _alive = false
        Navigation.guestScreenShown = false
        refreshTimer.stop()
        inactivityTimer.stop()
        windowControl.keepDisplayAwake = false
        exited()
        if (StackView.view)
            StackView.view.pop()
    }

    Component.onCompleted: Navigation.guestScreenShown = true
    Component.onDestruction: {
        if (_alive)
            Navigation.guestScreenShown = false
        _alive = false
        refreshTimer.stop()
        inactivityTimer.stop()
    }

    Timer {
        id: refreshTimer
        interval: kiosk.reloadInterval
        repeat: true
        onTriggered: kiosk._loadPhotos()
    }

    Timer {
        id: inactivityTimer
        objectName: "kioskInactivityTimer"
        repeat: false
        onTriggered: {
            if (!kiosk._alive)
                return
            if (kiosk.kioskState !== "idle") {
                kiosk.kioskState = "idle"
                kiosk.selectedPhoto = null
            }
        }
    }

    // Starts once the first frame is on the screen.
    Timer {
        interval: 0
        running: true
        onTriggered: { kiosk._loadPhotos(); refreshTimer.start() }
    }

    // The content of the state; a change of state (or another photo's preview) cross-fades.
    readonly property string _contentKey: kioskState === "preview"
                                          ? (selectedPhoto ? "preview-" + (selectedPhoto.id || selectedPhoto.file_id || "")
                                                           : "gallery")
                                          : kioskState
    on_ContentKeyChanged: _showContent()
    onKioskStateChanged: if (kioskState === "preview" && !selectedPhoto) kioskState = "gallery"

    function _showContent() {
        const component = { idle: idleView, slideshow: slideshowView, gallery: galleryView }[kioskState] || previewView
        content.show(component)
    }

    // The views cross-fade over 500 ms. The new view is on top and takes touches from the
    // start of the fade (a view stack would swallow every press until its transition ends,
    // which a loaded station stretches well past the 500 ms); the old one fades out beneath,
    // no longer taking touches, and goes once it has.
    Item {
        id: content
        objectName: "kioskContent"
        anchors.fill: parent
        property Item current: null
        property var activeFade: null
        // Whether a cross-fade runs.
        readonly property bool busy: activeFade !== null

        function show(component) {
            // A change during a fade ends that fade first: its old view goes at once.
            if (activeFade)
                activeFade.stop()
            const outgoing = current
            const incoming = component.createObject(content, { opacity: 0, z: 1 })
            incoming.anchors.fill = content
            current = incoming
            const fader = fadeComponent.createObject(content, { incoming: incoming, outgoing: outgoing })
            activeFade = fader
            fader.start()
        }
        // The idle view, unless the first state change already showed one.
        Component.onCompleted: {
            if (current)
                return
            current = idleView.createObject(content)
            current.anchors.fill = content
        }
    }

    Component {
        id: fadeComponent
        ParallelAnimation {
            id: fade
            property Item incoming
            property Item outgoing
            OpacityAnimator { target: fade.incoming; from: 0; to: 1; duration: 500 }
            OpacityAnimator { target: fade.outgoing; from: fade.outgoing ? fade.outgoing.opacity : 1; to: 0; duration: 500 }
            Component.onCompleted: {
                if (outgoing) {
                    outgoing.enabled = false
                    outgoing.z = 0
                }
            }
            onStopped: {
                if (incoming)
                    incoming.opacity = 1
                if (outgoing) {
                    outgoing.visible = false
                    outgoing.anchors.fill = undefined
                    outgoing.parent = null
                    outgoing.destroy()
                }
                if (content.activeFade === fade)
                    content.activeFade = null
                destroy()
            }
        }
    }

    Component {
        id: idleView
        KioskIdleVideo { videoPath: kiosk.controller ? kiosk.controller.kioskIdleVideoPath : "" }
    }
    Component {
        id: slideshowView
        KioskSlideshow {
            photos: kiosk.photos
            intervalSeconds: kiosk.controller ? kiosk.controller.kioskSlideshowInterval : 5
            onTapped: {
                if (kiosk.photos.length > 0) {
                    kiosk.kioskState = "gallery"
                    kiosk._resetInactivityTimer()
                }
            }
        }
    }
    Component {
        id: galleryView
        KioskGallery {
            photos: kiosk.photos
            showBackButton: kiosk._slideshowEnabled
            onBack: {
                if (kiosk._slideshowEnabled)
                    kiosk.kioskState = "slideshow"
                kiosk._resetInactivityTimer()
            }
            onPhotoSelected: function(photo) {
                kiosk.selectedPhoto = photo
                kiosk.kioskState = "preview"
                kiosk._resetInactivityTimer()
            }
        }
    }
    Component {
        id: previewView
        KioskPhotoPreview {
            photo: kiosk.selectedPhoto
            onPrint: function(photo) { kiosk._handlePrint(photo) }
            onBack: {
                kiosk.kioskState = "gallery"
                kiosk._resetInactivityTimer()
            }
        }
    }

    // The hidden way out: a long press on the top-right corner.
    MouseArea {
        objectName: "kioskExitCorner"
        width: 60
        height: 60
        anchors.top: parent.top
        anchors.right: parent.right
        z: 3
        onPressed: kiosk._pointerDown()
        onPressAndHold: kiosk._showExitDialog()
    }

    // Sees every press on the page without taking it: wakes the idle view and keeps the
    // kiosk awake.
    MouseArea {
        objectName: "kioskTouchListener"
        anchors.fill: parent
        z: 2
        onPressed: function(mouse) {
            // The touch that wakes the idle view does not also act on the new view.
            mouse.accepted = kiosk._pointerDown()
        }
    }

    // The print's outcome, over whatever view the kiosk went on to, clear of the gallery's
    // page buttons. It takes no touches: a press on it reaches the page beneath.
    Rectangle {
        id: printNotice
        objectName: "kioskPrintNotice"
        property bool failed: false
        readonly property string text: failed ? kiosk.printFailedText : kiosk.printSentText
        z: 4
        visible: opacity > 0
        opacity: 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 96
        width: Math.min(parent.width - 48, noticeRow.implicitWidth + 56)
        height: noticeRow.implicitHeight + 32
        radius: 16
        color: failed ? "#B71C1C" : "#1B5E20"
        function show(failure) {
            failed = failure
            opacity = 1
            hideTimer.interval = failure ? 6000 : 4000
            hideTimer.restart()
        }
        Row {
            id: noticeRow
            anchors.centerIn: parent
            spacing: 14
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: printNotice.failed ? "error" : "check"
                size: 30
                color: "white"
            }
            Label {
                id: noticeText
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, printNotice.parent.width - 48 - 56 - 44)
                wrapMode: Text.WordWrap
                text: printNotice.text
                color: "white"
                font.pixelSize: 22
            }
        }
        Timer { id: hideTimer; interval: 4000; onTriggered: printNotice.opacity = 0 }
        Behavior on opacity { OpacityAnimator { duration: 300 } }
    }

    KioskCopiesDialog { id: copiesDialog }
    KioskPinDialog {
        id: pinDialog
        checkPin: function(entry) { return kiosk.controller.checkKioskPin(entry) }
    }
}
