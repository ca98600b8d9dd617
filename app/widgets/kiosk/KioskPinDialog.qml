import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The lock on leaving the kiosk: a touch keypad for the exit PIN. The PIN itself stays in
// the print controller; the dialog knows only its length and asks `checkPin(entry)` (a
// thenable answering true or false) once as many digits as the PIN has are typed.
// ask() answers a Promise: true for the right PIN, false on Cancel or a tap outside.
Popup {
    id: dialog
    objectName: "kioskPinDialog"

    property int pinLength: 4
    property var checkPin: null
    property string _enteredPin: ""
    property bool _showError: false
    property bool _checking: false
    property var _resolve: null

    function ask() {
        return new Promise(function(resolve) {
            dialog._resolve = resolve
            dialog._enteredPin = ""
            dialog._showError = false
            dialog._checking = false
            dialog.open()
        })
    }

    function _answer(value) {
        const resolve = _resolve
        _resolve = null
        close()
        if (resolve)
            resolve(value)
    }

    function _addDigit(digit) {
        if (_checking || _enteredPin.length >= pinLength)
            return
        _showError = false
        _enteredPin += digit
        if (_enteredPin.length !== pinLength)
            return
        const entry = _enteredPin
        _checking = true
        Promise.resolve(checkPin ? checkPin(entry) : false).then(function(right) {
            dialog._checking = false
            if (!dialog.opened)
                return
            if (right === true) {
                dialog._answer(true)
            } else {
                dialog._showError = true
                dialog._enteredPin = ""
            }
        }, function() {
            dialog._checking = false
            dialog._showError = true
            dialog._enteredPin = ""
        })
    }

    function _deleteDigit() {
        if (_checking || _enteredPin.length === 0)
            return
        _enteredPin = _enteredPin.slice(0, -1)
        _showError = false
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 32
    onClosed: if (_resolve) _answer(false)

    // The page beneath all but disappears: the idle logo is about as wide as the panel, and
    // under a light dim its edge showed beside the panel like a stray mark.
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.88) }

    background: Rectangle {
        color: "#1E1E1E"
        radius: 24
        border.color: "#333333"
    }

    contentItem: ColumnLayout {
        spacing: 20

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Enter PIN to Exit"
            color: "white"
            font.pixelSize: 26
            font.weight: Font.DemiBold
        }

        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 14
            Repeater {
                model: dialog.pinLength
                Rectangle {
                    required property int index
                    objectName: "pinDot" + index
                    width: 18; height: 18; radius: 9
                    color: index < dialog._enteredPin.length ? "white" : Qt.rgba(1, 1, 1, 0.2)
                }
            }
        }

        // Its line is kept while it is hidden, so the keys never move under the finger.
        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: pinError.implicitWidth
            implicitHeight: pinError.implicitHeight
            Label {
                id: pinError
                objectName: "pinError"
                visible: dialog._showError
                text: "Incorrect PIN"
                color: "#FF5252"
                font.pixelSize: 18
            }
        }

        GridLayout {
            Layout.alignment: Qt.AlignHCenter
            columns: 3
            rowSpacing: 14
            columnSpacing: 20
            Repeater {
                model: ["1", "2", "3", "4", "5", "6", "7", "8", "9", "", "0", "DEL"]
                Item {
                    required property string modelData
                    implicitWidth: 72
                    implicitHeight: 72
                    RoundButton {
                        objectName: "pinKey" + modelData
                        anchors.fill: parent
                        visible: modelData !== ""
                        text: modelData
                        font.pixelSize: modelData === "DEL" ? 16 : 28
                        opacity: modelData === "DEL" ? 0.6 : 1
                        Material.background: "#424242"
                        Material.foreground: "white"
                        onClicked: modelData === "DEL" ? dialog._deleteDigit() : dialog._addDigit(modelData)
                    }
                }
            }
        }

        Button {
            objectName: "pinCancel"
            Layout.alignment: Qt.AlignHCenter
            text: "Cancel"
            flat: true
            font.pixelSize: 20
            Material.foreground: "white"
            onClicked: dialog._answer(false)
        }
    }
}
