import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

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
            text: "\u2190"
            font.pixelSize: 28
            Material.foreground: "white"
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
            Label {
                anchors.centerIn: parent
                visible: picture.status === Image.Error
                text: "\u2327"
                font.pixelSize: 120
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
            Material.accent: "#FF8800"
            Material.foreground: "white"
            onClicked: preview.print(preview.photo)
        }
    }
}
