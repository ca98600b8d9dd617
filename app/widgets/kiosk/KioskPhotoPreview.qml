import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// One photo at full size with the guests' large PRINT button.
Item {
    id: preview
    objectName: "kioskPreview"

    property var photo: null
    signal print(var photo)
    signal back()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        ToolButton {
            objectName: "previewBack"
            implicitWidth: 56
            implicitHeight: 56
            contentItem: Icon { name: "back"; size: 32; color: "white" }
            onClicked: preview.back()
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Image {
                id: picture
                anchors.fill: parent
                source: preview.photo && preview.photo.path ? "file://" + preview.photo.path : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                sourceSize.width: Math.max(1, width)
                sourceSize.height: Math.max(1, height)
            }
            Icon {
                anchors.centerIn: parent
                visible: picture.status === Image.Error
                name: "brokenImage"
                size: 120
                color: Qt.rgba(1, 1, 1, 0.24)
            }
        }

        Button {
            objectName: "previewPrint"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 280
            Layout.preferredHeight: 64
            text: "PRINT"
            font.pixelSize: 24
            font.weight: Font.Bold
            highlighted: true
            Material.accent: Theme.primary
            // Dark on the orange: white on it would be too faint to read.
            contentItem: RowLayout {
                spacing: 12
                Item { Layout.fillWidth: true }
                Icon { name: "print"; size: 30; color: Theme.primaryText }
                Label {
                    text: "PRINT"
                    font.pixelSize: 24
                    font.weight: Font.Bold
                    color: Theme.primaryText
                }
                Item { Layout.fillWidth: true }
            }
            onClicked: preview.print(preview.photo)
        }
    }
}
