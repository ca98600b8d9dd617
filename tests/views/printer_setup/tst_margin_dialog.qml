import QtQuick
import QtQuick.Controls
import QtQuick.Window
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

        // At 0 margins each handle lies on the paper's edge; its grip shows there at rest,
        // in blue over the paper, so the handle can be found before it is hovered.
        function test_handlesShowAtRest_data() {
            return [{ tag: "top" }, { tag: "bottom" }, { tag: "left" }, { tag: "right" }]
        }
        function test_handlesShowAtRest(data) {
            open({ topMm: 0, bottomMm: 0, leftMm: 0, rightMm: 0 })
            const handles = dialog.handles
            tryVerify(function () { return handles.geometry.valid }, 3000)
            compare(handles.hoveredEdge, -1)
            const handle = findChild(handles, data.tag + "Handle")
            const grip = findChild(handles, data.tag + "HandleGrip")
            verify(handle !== null && grip !== null)
            verify(grip.visible && grip.width >= 8 && grip.height >= 8, "the grip shows at rest")
            const paper = handles.geometry.paperRect
            const centre = grip.mapToItem(handles, grip.width / 2, grip.height / 2)
            const onEdge = data.tag === "top" ? Math.abs(centre.y - paper.y) : data.tag === "bottom"
                         ? Math.abs(centre.y - (paper.y + paper.height)) : data.tag === "left"
                         ? Math.abs(centre.x - paper.x) : Math.abs(centre.x - (paper.x + paper.width))
            verify(onEdge < 1, "on the paper's edge, off by " + onEdge)
            verify(Qt.colorEqual(grip.color, "#1565C0"), "blue at rest: " + grip.color)
            close()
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

        // Every control can be reached by scrolling the controls, however small the window:
        // the position offset at the end, pressed with the mouse once scrolled into view.
        function test_controlsScrollToThePositionOffset_data() {
            return [ { tag: "1280x800", width: 1280, height: 800 }, { tag: "800x600", width: 800, height: 600 } ]
        }

        function test_controlsScrollToThePositionOffset(data) {
            root.width = data.width
            root.height = data.height
            tryVerify(function () { return root.Window.width === data.width && root.Window.height === data.height }, 5000)
            const result = open({ bleedHorizontalMm: 2.0, bleedVerticalMm: 1.7 })
            const controls = child("marginControls")
            const inView = function (item) {
                const top = item.mapToItem(controls, 0, 0).y
                return item.visible && top >= 0 && top + item.height <= controls.height + 1
            }
            mouseClick(child("advancedHeader"))
            const plus = child("offsetXMmPlus")
            verify(child("positionOffset").visible)
            if (data.height <= 600)
                verify(!inView(plus), "the offset rows start below the fold")
            tryVerify(function () {
                if (inView(plus))
                    return true
                mouseWheel(controls, controls.width / 2, controls.height / 2, 0, -120)
                return false
            }, 10000, "scrolled to Position Offset")
            tryCompare(controls, "moving", false)
            mouseClick(plus)
            compare(child("offsetXMmField").text, "0.1")
            // The dialog's own buttons stay inside the window.
            const apply = findChild(dialog.footer, "applyButton")
            const corner = apply.mapToItem(root, apply.width, apply.height)
            verify(corner.x <= data.width && corner.y <= data.height, "Apply inside the window")
            mouseClick(apply)
            tryVerify(function () { return result() !== "pending" }, 3000)
            compare(result().offsetXMm, 0.1)
            root.width = 1280
            root.height = 800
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
