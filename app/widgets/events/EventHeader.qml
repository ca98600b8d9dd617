import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The title block of one event: its name, and "EVENTCODE - " with its code.
// A plain column: its height is its lines' laid-out heights, so a name that wraps never
// pushes the code line under what follows.
Column {
    id: header
    objectName: "eventHeader"

    property var event: ({})

    spacing: 4

    Label {
        objectName: "eventHeaderName"
        width: header.width
        horizontalAlignment: Text.AlignHCenter
        text: header.event ? (header.event.name || "") : ""
        font.pixelSize: 28
        font.weight: 600
        font.letterSpacing: 4
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
    Label {
        objectName: "eventHeaderCode"
        width: header.width
        horizontalAlignment: Text.AlignHCenter
        text: "EVENTCODE - " + (header.event ? (header.event.eventcode || "") : "")
        font.pixelSize: 20
        font.weight: Font.Light
        font.letterSpacing: 1
        color: "#616161"
        elide: Text.ElideRight
    }
}
