import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// The margin adjustment dialog on its own: the fields as typed, the read-outs, and the
// preview's compatibility view.
Item {
    id: root
    width: 1280
    height: 800

    VisualMarginAdjustDialog { id: dialog }

    TestCase {
        name: "VisualMarginAdjustDialog"
        when: windowShown

        readonly property var size: ({ displayName: "4x6", pageSize: "w288h432", width: 101.6, height: 152.4 })

        function child(name) {
            let item = null
            tryVerify(function () { item = findChild(dialog.contentItem, name); return item !== null }, 3000, "no " + name)
            return item
        }

        function open(margins, extra) {
            const args = Object.assign({ margins: margins, mode: "normal", printSize: size, dpi: [300, 600] }, extra || {})
            let result = "pending"
            dialog.show(args).then(function (r) { result = r })
            tryVerify(function () { return dialog.opened }, 5000)
            return function () { return result }
        }

        function close() {
            if (dialog.visible)
                dialog.reject()
            tryVerify(function () { return !dialog.visible }, 3000)
        }

        function test_defaultsModeTitleAndUntouchedApply() {
            const given = { topMm: 1.5 }
            const result = open(given, { isDefaultsMode: true, printer: null })
            compare(dialog.title, "Adjust Print Area")
            // Without a printer the test prints never work.
            verify(!child("calibration1200").enabled)
            dialog.accept()
            tryVerify(function () { return result() !== "pending" }, 3000)
            compare(result(), given, "nothing changed: the configuration it was opened with")
        }

        function test_typedMarginsAndReadouts() {
            const result = open({})
            mouseClick(child("advancedHeader"))
            const top = child("topMmField")
            compare(top.text, "")
            compare(child("topMmPixels").text, "0pt 0px")
            verify(!child("positionOffset").visible)
            top.forceActiveFocus()
            top.selectAll()
            keyClick(Qt.Key_1)
            keyClick(Qt.Key_0)
            compare(dialog.editor.margins.topMm, 10)
            compare(child("bottomMmField").text, "10", "linked: the partner shows what was typed")
            compare(child("topMmPixels").text, "28pt 233px", "10 mm prints as 28 whole points")
            compare(child("bottomMmPixels").text, "28pt 233px")
            keyClick(Qt.Key_Return)
            compare(top.text, "10.0")
            // Letters never reach a margin field.
            keyClick(Qt.Key_A)
            compare(top.text, "10.0")

            // Below the fold of the controls: pressed directly.
            child("bleedDnp").clicked()
            verify(child("positionOffset").visible)
            compare(child("bleedVerticalMmField").text, "1.7")
            child("offsetXMmPlus").clicked()
            compare(child("offsetXMmField").text, "0.1")
            dialog.accept()
            tryVerify(function () { return result() !== "pending" }, 3000)
            compare(result().topMm, 10)
            compare(result().bleedHorizontalMm, 2)
            compare(result().offsetXMm, 0.1)
        }

        function test_cancelAnswersNothing() {
            const result = open({ scalePixels: 3 })
            mouseClick(child("centerButton"))
            close()
            tryVerify(function () { return result() !== "pending" }, 3000)
            compare(result(), null)
        }

        function test_paintFailureFallsBackForGood() {
            const result = open({ scalePixels: -20 })
            const canvas = dialog.canvas
            tryVerify(function () { return canvas.isReady && canvas.painter !== null }, 3000)
            waitForRendering(canvas)
            tryVerify(function () { return canvas.painter.paintCount > 0 }, 3000)
            canvas.painter.failNextPaint = true
            tryVerify(function () { return canvas.useFallback }, 3000)
            verify(findChild(canvas, "fallbackPreview") !== null)
            verify(!dialog.handles.visible, "no handles on a view that is not to scale")
            // A new configuration keeps the compatibility view.
            mouseClick(child("scalePixelsPlus"))
            wait(50)
            verify(canvas.useFallback)
            close()
        }
    }
}
