import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A round flat button holding one symbol, with a tooltip.
ToolButton {
    id: button
    property string iconName
    property string tooltip
    property color iconColor: Material.foreground
    property real iconSize: 20

    contentItem: Icon {
        name: button.iconName
        size: button.iconSize
        color: button.enabled ? button.iconColor : Theme.lightGrey
    }
    ToolTip.visible: tooltip !== "" && hovered
    ToolTip.text: tooltip
    ToolTip.delay: 500
}
