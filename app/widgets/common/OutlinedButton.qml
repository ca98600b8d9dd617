import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text button with a thin outline (Qt 6.4 Material has none): the Parts' "outlined button".
// Its text has the accent colour; the outline reads at 4.6:1 on white.
Button {
    id: control
    flat: true
    Material.foreground: Theme.accent

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 36
        radius: 4
        color: control.down ? Qt.rgba(0.7, 0.28, 0, 0.12)
             : control.hovered || control.visualFocus ? Qt.rgba(0.7, 0.28, 0, 0.06) : "transparent"
        border.width: 1
        border.color: control.enabled ? "#757575" : "#BDBDBD"
    }
}
