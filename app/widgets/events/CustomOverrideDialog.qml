import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Add Custom Override": a source and a target size typed in full. ask() answers a Promise
// of {from, to} or null.
Dialog {
    id: dialog
    objectName: "customOverrideDialog"

    property var _resolve: null

    function ask() {
        fromWidth.text = ""; fromHeight.text = ""; toWidth.text = ""; toHeight.text = ""
        open()
        return new Promise(function(resolve) { dialog._resolve = resolve })
    }
    function _answer(value) {
        const resolve = _resolve
        _resolve = null
        close()
        if (resolve)
            resolve(value)
    }
    function _add() {
        const texts = [fromWidth.text.trim(), fromHeight.text.trim(), toWidth.text.trim(), toHeight.text.trim()]
        if (texts.some(function(t) { return t === "" }))
            return
        _answer({ from: texts[0] + "x" + texts[1], to: texts[2] + "x" + texts[3] })
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: "Add Custom Override"
    onClosed: if (_resolve) _answer(null)

    component SizeField: TextField {
        Layout.fillWidth: true
        inputMethodHints: Qt.ImhDigitsOnly
        validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
    }

    contentItem: ColumnLayout {
        implicitWidth: Math.min(350, (Overlay.overlay ? Overlay.overlay.width : 400) - 64)
        Label { text: "Original size (to match):" }
        RowLayout {
            SizeField { id: fromWidth; objectName: "fromWidth"; placeholderText: "Width" }
            Label { text: "x" }
            SizeField { id: fromHeight; objectName: "fromHeight"; placeholderText: "Height" }
        }
        Label { text: "Spoof to (for print matching):"; topPadding: 8 }
        RowLayout {
            SizeField { id: toWidth; objectName: "toWidth"; placeholderText: "Width" }
            Label { text: "x" }
            SizeField { id: toHeight; objectName: "toHeight"; placeholderText: "Height" }
        }
    }

    footer: DialogButtonBox {
        Button { objectName: "customCancel"; text: "Cancel"; flat: true; onClicked: dialog._answer(null) }
        Button { objectName: "customAdd"; text: "Add"; flat: true; onClicked: dialog._add() }
    }
}
