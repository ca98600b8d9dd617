import QtQuick
import QtQuick.Controls
import QtTest
import Halvex
import HalvexTest

// The kiosk card of the settings page over the real print controller.
Item {
    id: root
    width: 1280
    height: 800

TestCase {
    id: testCase
    name: "KioskSettingsCard"
    when: windowShown

    property PrintController controller: TestProviders.printController

    Component {
        id: cardComponent
        KioskSettingsCard { width: 900; providers: TestProviders; expanded: true }
    }

    function subtitleShown(card, text) {
        const labels = []
        function walk(item) {
            if (item.text !== undefined && item.visible && String(item.text) === text)
                labels.push(item)
            for (let i = 0; i < item.children.length; ++i)
                walk(item.children[i])
        }
        walk(card)
        if (labels.length === 0)
            console.warn("not shown:", text)
        return labels.length > 0
    }

    function test_pinRowAndChange() {
        verify(controller.setKioskPin("7086"))
        const card = createTemporaryObject(cardComponent, root)
        verify(subtitleShown(card, "4 digits configured"))
        const dialog = findChild(card, "kioskPinChangeDialog")
        mouseClick(findChild(card, "kioskChangePin"))
        tryCompare(dialog, "opened", true)
        const field = findChild(dialog.contentItem, "kioskPinField")
        compare(field.text, "", "the stored PIN is never shown")
        field.text = "12a4"
        dialog.save()
        verify(dialog.opened, "a PIN with a letter is not saved")
        compare(controller.kioskPinLength, 4)
        field.text = "  135790 "
        dialog.save()
        tryCompare(dialog, "opened", false)
        compare(controller.kioskPinLength, 6)
        const check = controller.checkKioskPin("135790")
        tryCompare(check, "running", false, 5000)
        compare(check.value, true, "the trimmed digits were stored")
        verify(subtitleShown(card, "6 digits configured"))
        verify(controller.setKioskPin("7086"))
    }

    function test_slideshowSwitchHidesItsRows() {
        controller.kioskSlideshowEnabled = true
        controller.kioskSlideshowInterval = 8
        const card = createTemporaryObject(cardComponent, root)
        verify(findChild(card, "kioskInterval").visible)
        compare(findChild(card, "kioskInterval").currentText, "8s")
        verify(subtitleShown(card, "Photos cycle with Ken Burns effect"))
        mouseClick(findChild(card, "kioskSlideshowSwitch"))
        compare(controller.kioskSlideshowEnabled, false)
        verify(!findChild(card, "kioskInterval").visible)
        verify(!findChild(card, "kioskTimeout").visible)
        verify(subtitleShown(card, "Shows photo grid directly"))
        mouseClick(findChild(card, "kioskSlideshowSwitch"))
        verify(findChild(card, "kioskInterval").visible)
        compare(controller.kioskSlideshowInterval, 8, "the hidden value stayed")
    }

    function test_sourceEventAndVideoRows() {
        controller.kioskPhotoSource = "allEvents"
        controller.kioskSelectedEventcode = ""
        controller.kioskIdleVideoPath = ""
        const card = createTemporaryObject(cardComponent, root)
        verify(!findChild(card, "kioskEventRow").visible)
        verify(subtitleShown(card, "No video selected"))
        verify(!findChild(card, "kioskClearVideo").visible)
        controller.kioskPhotoSource = "selectedEvent"
        verify(findChild(card, "kioskEventRow").visible)
        verify(subtitleShown(card, "None selected"))
        controller.kioskSelectedEventcode = "GONE42"
        verify(subtitleShown(card, "GONE42"), "a code without its event shows as the code")
        controller.kioskIdleVideoPath = "/videos/party loop.mp4"
        verify(subtitleShown(card, "party loop.mp4"))
        findChild(card, "kioskClearVideo").clicked()
        compare(controller.kioskIdleVideoPath, "")
        controller.kioskPhotoSource = "allEvents"
        controller.kioskSelectedEventcode = ""
    }
    // A picker that answers what the test put in `answer`.
    QtObject {
        id: fakePicker
        property var answer: null
        property var asked: []
        function openFile(title, filters) {
            asked = [title, filters]
            return Promise.resolve(answer)
        }
    }

    function test_idleVideoPicker_data() {
        const existing = Qt.resolvedUrl("tst_kiosk_card.qml")
        return [
            { tag: "an existing local file is taken", answer: existing, expected: "tst_kiosk_card.qml" },
            { tag: "a cancelled picker keeps the video", answer: null, expected: "kept.mp4" },
            { tag: "a missing file is refused", answer: Qt.resolvedUrl("no-such-clip.mp4"), expected: "kept.mp4" },
            { tag: "a remote address is refused", answer: "https://example.invalid/loop.mp4", expected: "kept.mp4" },
        ]
    }

    function test_idleVideoPicker(data) {
        controller.kioskIdleVideoPath = "/videos/kept.mp4"
        const card = createTemporaryObject(cardComponent, root, { filePicker: fakePicker })
        fakePicker.answer = data.answer
        mouseClick(findChild(card, "kioskChooseVideo"))
        compare(fakePicker.asked[0], "Choose Idle Video")
        tryVerify(function() { return controller.kioskIdleVideoPath.endsWith("/" + data.expected) })
        wait(20)
        verify(controller.kioskIdleVideoPath.endsWith("/" + data.expected))
        controller.kioskIdleVideoPath = ""
    }
}
}
