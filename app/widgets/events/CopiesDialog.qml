import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The operator's question for the number of copies of a reprint.
// showCopiesDialog() answers a Promise of a whole number, or null when nothing is printed.
Dialog {
    id: dialog
    objectName: "copiesDialog"

    property var _resolve: null

    function showCopiesDialog() {
        return new Promise(function(resolve) {
            dialog._resolve = resolve
            field.text = "1"
            dialog.open()
            field.forceActiveFocus()
            field.selectAll()
        })
    }

    function _answer(value) {
        const resolve = _resolve
        _resolve = null
        close()
        if (resolve)
            resolve(value)
    }

    // "Print": a positive number prints, 0 keeps the dialog open, nothing closes as "Cancel".
    function _print() {
        const answer = EventViewRules.readCopies(field.text)
        if (answer.kind === "print")
            _answer(answer.copies)
        else if (answer.kind === "cancel")
            _answer(null)
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    title: "Copies"
    onClosed: if (_resolve) _answer(null)

    TextField {
        id: field
        objectName: "copiesField"
        width: 96
        anchors.horizontalCenter: parent.horizontalCenter
        horizontalAlignment: TextInput.AlignHCenter
        font.pixelSize: 24
        inputMethodHints: Qt.ImhDigitsOnly
        validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
        // Enter does nothing: only the buttons answer.
        Keys.onReturnPressed: function(event) { event.accepted = true }
        Keys.onEnterPressed: function(event) { event.accepted = true }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "copiesCancel"
            text: "Cancel"
            flat: true
            onClicked: dialog._answer(null)
        }
        Button {
            objectName: "copiesPrint"
            text: "Print"
            flat: true
            onClicked: dialog._print()
        }
    }
}
