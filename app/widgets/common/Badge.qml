import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A small tinted label.
Rectangle {
    property alias text: label.text
    property color tint: Theme.grey
    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    radius: 4
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.2)
    Label { id: label; anchors.centerIn: parent; font.pixelSize: 11 }
}
