import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The EVENTS tab's content: the events screen once it is built; until then a note.
Item {
    property QtObject providers
    implicitHeight: 240
    Label {
        anchors.centerIn: parent
        text: "Events"
        color: Theme.grey
        font.pixelSize: 20
    }
}
