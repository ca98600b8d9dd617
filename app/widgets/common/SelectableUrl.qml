import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One address of the web server: "Recommended" before the primary one; tapping opens it.
RowLayout {
    id: row
    property string url
    property bool isPrimary: false
    signal activated(string url)
    spacing: 8

    Rectangle {
        visible: row.isPrimary
        implicitWidth: badge.implicitWidth + 12
        implicitHeight: badge.implicitHeight + 4
        radius: 4
        color: "#E8F5E9"
        Label { id: badge; anchors.centerIn: parent; text: "Recommended"; color: Theme.green; font.pixelSize: 10 }
    }
    Label {
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        text: row.url
        font.family: "monospace"
        font.underline: true
        font.weight: row.isPrimary ? Font.Medium : Font.Normal
        color: Theme.blue
        elide: Text.ElideRight
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: row.activated(row.url)
        }
    }
}
