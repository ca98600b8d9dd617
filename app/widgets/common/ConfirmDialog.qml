import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A yes/no question: answers false for the first action and true for the second. Whether
// tapping outside closes it (counting as no answer) is the caller's choice.
Dialog {
    id: dialog
    objectName: "confirmDialog"

    property string text
    property string cancelText: "Cancel"
    property string acceptText: "OK"
    property bool dismissible: true

    signal answered(var value)

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, Overlay.overlay ? Overlay.overlay.width - 48 : 440)
    closePolicy: dismissible ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose

    Label {
        width: parent.width
        text: dialog.text
        wrapMode: Text.WordWrap
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: dialog.cancelText
            flat: true
            onClicked: dialog.answered(false)
        }
        Button {
            objectName: "acceptButton"
            text: dialog.acceptText
            flat: true
            onClicked: dialog.answered(true)
        }
    }
}
