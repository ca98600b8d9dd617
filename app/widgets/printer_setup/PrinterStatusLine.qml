import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// A printer's state: an icon and a word, red for the states that cannot print.
RowLayout {
    id: line
    property string status
    readonly property bool bad: status === "disconnected" || status === "error"
    spacing: 2
    Icon {
        name: line.status === "printing" ? "printer" : line.status === "disconnected" ? "close"
              : line.status === "error" ? "warning" : "check"
        size: line.status === "error" ? 14 : 16
        color: line.bad ? Theme.error : Theme.grey
    }
    Label {
        text: line.status === "disconnected" ? "Disconnected" : line.status === "error" ? "Error" : "Connected"
        color: line.bad ? Theme.error : Theme.grey
        font.pixelSize: 13
    }
}
