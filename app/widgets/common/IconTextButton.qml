import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text button with a symbol before its text, coloured as the style colours a button's text.
Button {
    id: control
    property string iconName
    property string trailingIconName

    contentItem: IconText {
        iconName: control.iconName
        trailingIconName: control.trailingIconName
        text: control.text
        font: control.font
        color: !control.enabled ? control.Material.hintTextColor
             : control.flat && control.highlighted ? control.Material.accentColor
             : control.highlighted ? control.Material.primaryHighlightedTextColor
             : control.Material.foreground
    }
}
