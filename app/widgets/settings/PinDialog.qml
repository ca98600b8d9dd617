import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// Sets or changes the web PIN: answers "" (remove), 4 to 6 digits, or nothing (cancelled).
Dialog {
    id: dialog
    objectName: "pinDialog"
    property QtObject server
    readonly property string error: ViewRules.pinInputError(field.text)
    signal answered(var value)

    title: server && server.hasPinEnabled ? "Change PIN" : "Set PIN"
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(400, Overlay.overlay.width - 48)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function save() {
        if (ViewRules.pinCanBeSaved(field.text))
            answered(field.text)
    }

    onOpened: field.forceActiveFocus()

    ColumnLayout {
        width: parent.width
        spacing: 0
        Label {
            text: "Enter a 4-6 digit PIN to protect the web server.\nUsers will need this PIN to access the web interface."
            color: Theme.grey
            font.pixelSize: 12
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Item { implicitHeight: 16 }
        RowLayout {
            Layout.fillWidth: true
            Icon { name: "pin"; color: Theme.grey }
            TextField {
                id: field
                objectName: "pinField"
                Layout.fillWidth: true
                placeholderText: "PIN"
                echoMode: TextInput.Password
                passwordCharacter: "\u2022"
                maximumLength: 6
                inputMethodHints: Qt.ImhDigitsOnly
                Keys.onReturnPressed: dialog.save()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "pinError"
                text: dialog.error !== "" ? dialog.error : "4-6 digits"
                color: dialog.error !== "" ? Theme.error : Theme.grey
                font.pixelSize: 12
                Layout.fillWidth: true
            }
            Label { text: field.length + "/6"; color: Theme.grey; font.pixelSize: 12 }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: "Cancel"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "saveButton"
            text: "Save"
            flat: true
            onClicked: dialog.save()
        }
    }
}
