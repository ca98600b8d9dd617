import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Cloud Sync Options": from when an event's cloud photos are downloaded.
// ask() answers a Promise of {cancelled: true}, or {startMs: milliseconds or null ("All Images")}.
Dialog {
    id: dialog
    objectName: "syncOptionsDialog"

    property string choice: "oneHour"
    property var _resolve: null

    function ask() {
        choice = "oneHour"
        return new Promise(function(resolve) { dialog._resolve = resolve; dialog.open() })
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
    closePolicy: Popup.NoAutoClose
    title: "Cloud Sync Options"

    contentItem: Flickable {
        implicitWidth: 400
        implicitHeight: Math.min(choices.implicitHeight, (Overlay.overlay ? Overlay.overlay.height : 600) - 200)
        contentHeight: choices.implicitHeight
        clip: true
        ColumnLayout {
            id: choices
            width: parent.width
            spacing: 0
            Repeater {
                model: EventViewRules.syncLimits
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 0
                    MenuSeparator { visible: modelData.value === "oneDay"; Layout.fillWidth: true }
                    RadioDelegate {
                        objectName: "sync_" + modelData.value
                        Layout.fillWidth: true
                        checked: dialog.choice === modelData.value
                        onClicked: dialog.choice = modelData.value
                        topPadding: 4
                        bottomPadding: 4
                        contentItem: ColumnLayout {
                            spacing: 0
                            Label { text: modelData.title; font.pixelSize: 15; Layout.rightMargin: 40 }
                            Label { text: modelData.subtitle; font.pixelSize: 12; color: "#616161"; Layout.rightMargin: 40; wrapMode: Text.Wrap; Layout.fillWidth: true }
                        }
                    }
                }
            }
        }
    }

    footer: RowLayout {
        Button {
            objectName: "syncCancel"
            Layout.leftMargin: 16
            Layout.bottomMargin: 8
            text: "Cancel"
            flat: true
            onClicked: dialog._answer({ cancelled: true })
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "syncStart"
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            text: "Start Sync"
            highlighted: true
            onClicked: dialog._answer({ cancelled: false, startMs: EventViewRules.syncStartMs(dialog.choice) })
        }
    }
}
