import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The guests' question for the number of copies: large touch controls, 1 to 10.
// showKioskCopiesDialog() answers a Promise of the count, or null.
Popup {
    id: dialog
    objectName: "kioskCopiesDialog"

    readonly property int minimum: 1
    readonly property int maximum: 10
    property int count: 1
    property var _resolve: null

    function showKioskCopiesDialog() {
        return new Promise(function(resolve) {
            dialog._resolve = resolve
            dialog.count = dialog.minimum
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

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 32
    onClosed: if (_resolve) _answer(null)

    background: Rectangle {
        color: "#1E1E1E"
        radius: 24
        border.color: "#333333"
    }

    contentItem: ColumnLayout {
        spacing: 28

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "How Many Copies?"
            color: "white"
            font.pixelSize: 30
            font.weight: Font.DemiBold
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 32

            RoundButton {
                objectName: "kioskCopiesMinus"
                implicitWidth: 72
                implicitHeight: 72
                text: "\u2212"
                font.pixelSize: 34
                enabled: dialog.count > dialog.minimum
                opacity: enabled ? 1 : 0.35
                Material.background: "#424242"
                Material.foreground: "white"
                onClicked: if (dialog.count > dialog.minimum) dialog.count -= 1
            }
            Label {
                objectName: "kioskCopiesCount"
                Layout.minimumWidth: 80
                horizontalAlignment: Text.AlignHCenter
                text: dialog.count
                color: "white"
                font.pixelSize: 64
                font.weight: Font.Bold
            }
            RoundButton {
                objectName: "kioskCopiesPlus"
                implicitWidth: 72
                implicitHeight: 72
                text: "+"
                font.pixelSize: 34
                enabled: dialog.count < dialog.maximum
                opacity: enabled ? 1 : 0.35
                Material.background: "#424242"
                Material.foreground: "white"
                onClicked: if (dialog.count < dialog.maximum) dialog.count += 1
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 20

            Button {
                objectName: "kioskCopiesCancel"
                implicitWidth: 160
                implicitHeight: 64
                text: "Cancel"
                font.pixelSize: 22
                flat: true
                Material.foreground: "white"
                onClicked: dialog._answer(null)
            }
            Button {
                objectName: "kioskCopiesPrint"
                implicitWidth: 200
                implicitHeight: 64
                text: "Print " + dialog.count
                font.pixelSize: 22
                highlighted: true
                Material.accent: "#FF8800"
                Material.foreground: "white"
                onClicked: dialog._answer(dialog.count)
            }
        }
    }
}
