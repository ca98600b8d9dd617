import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A symbol before a text, centred in its box; a button's content or a line of a view.
Item {
    id: iconText
    property string iconName
    // A smaller symbol after the text ("" for none).
    property string trailingIconName
    property string text
    property color color: Material.foreground
    property real iconSize: Math.round(label.font.pixelSize * 1.3)
    property alias font: label.font

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        anchors.centerIn: parent
        width: Math.min(implicitWidth, iconText.width)
        spacing: 6
        Icon { name: iconText.iconName; size: iconText.iconSize; color: iconText.color; visible: iconText.iconName !== "" }
        Label {
            id: label
            visible: text !== ""
            text: iconText.text
            color: iconText.color
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Icon {
            name: iconText.trailingIconName
            size: Math.round(iconText.iconSize * 0.75)
            color: iconText.color
            visible: iconText.trailingIconName !== ""
        }
    }
}
