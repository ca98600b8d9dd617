import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// One way to connect a device in the quick start guide.
Rectangle {
    id: option
    property string iconName
    property color tint
    property color boxColor: Theme.surface
    property string title
    property string text
    property string linkText
    property string warning
    signal linkActivated()

    implicitHeight: row.implicitHeight + 24
    radius: 8
    color: boxColor
    border.color: "#E0E0E0"
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        Icon { name: option.iconName; color: option.tint; size: 22; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { text: option.title; font.bold: true }
            Label { text: option.text; wrapMode: Text.WordWrap; font.pixelSize: 13; Layout.fillWidth: true }
            Label {
                objectName: "trustLink"
                visible: option.linkText !== ""
                text: option.linkText
                color: Theme.darkOrange
                font.underline: true
                font.pixelSize: 13
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: option.linkActivated() }
            }
            NoteBox {
                visible: option.warning !== ""
                tint: Theme.amber
                iconName: "warning"
                text: option.warning
                Layout.fillWidth: true
            }
        }
    }
}
