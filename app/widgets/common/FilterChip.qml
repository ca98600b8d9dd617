import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A filter chip (Qt 6.4 Material has none): a small rounded, outlined toggle with its label;
// chosen, it is tinted and shows a check before the label.
AbstractButton {
    id: chip
    checkable: true
    implicitWidth: row.implicitWidth + 24
    implicitHeight: 32
    padding: 0
    font.pixelSize: 14
    focusPolicy: Qt.StrongFocus

    background: Rectangle {
        radius: 8
        color: chip.checked ? "#FBE3D1" : chip.down ? "#EEEEEE" : chip.hovered ? "#F5F5F5" : "transparent"
        // Outlines at 3:1 or more against white: grey, or the accent when chosen.
        border.width: chip.visualFocus ? 2 : 1
        border.color: chip.checked || chip.visualFocus ? Theme.accent : "#757575"
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Icon {
                visible: chip.checked
                name: "check"
                size: 16
                color: Theme.accent
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: chip.text
                font: chip.font
                color: chip.enabled ? Theme.surfaceText : Theme.lightGrey
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
