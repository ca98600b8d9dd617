import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A tinted box with an icon and a text.
Rectangle {
    id: box
    property color tint: Theme.grey
    property string iconName: "info"
    property alias text: label.text
    property alias textFormat: label.textFormat

    implicitHeight: row.implicitHeight + 24
    radius: 8
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.1)
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.4)
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Icon { name: box.iconName; size: 18; color: box.tint; Layout.alignment: Qt.AlignTop }
        Label { id: label; wrapMode: Text.WordWrap; Layout.fillWidth: true; font.pixelSize: 13 }
    }
}
