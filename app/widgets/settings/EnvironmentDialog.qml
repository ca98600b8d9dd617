import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// Picks the cloud service's environment: answers the chosen base address, or nothing.
Dialog {
    id: dialog
    objectName: "environmentDialog"
    property string productionUrl
    property string stagingUrl
    signal answered(var value)

    title: "Select Environment"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(384, Overlay.overlay.width - 32)

    ColumnLayout {
        width: parent.width
        ItemDelegate {
            objectName: "productionEntry"
            Layout.fillWidth: true
            contentItem: ColumnLayout {
                Label { text: "Production" }
                Label { text: dialog.productionUrl; color: Theme.grey; font.pixelSize: 12; elide: Text.ElideRight; Layout.fillWidth: true }
            }
            onClicked: dialog.answered(dialog.productionUrl)
        }
        ItemDelegate {
            objectName: "stagingEntry"
            Layout.fillWidth: true
            contentItem: ColumnLayout {
                Label { text: "Staging" }
                Label { text: dialog.stagingUrl; color: Theme.grey; font.pixelSize: 12; elide: Text.ElideRight; Layout.fillWidth: true }
            }
            onClicked: dialog.answered(dialog.stagingUrl)
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "closeButton"
            text: "Close"
            flat: true
            onClicked: dialog.close()
        }
    }
}
