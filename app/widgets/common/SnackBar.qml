import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halvex

// Floating snack bars at the bottom of the window, one at a time in the order they were
// asked for; each closes by itself after its display time. Fills its parent.
Item {
    id: host
    objectName: "snackBar"
    anchors.fill: parent
    z: 1000
    visible: !Navigation.guestScreenShown

    // What shows now ("" when nothing) and whether it is an error.
    readonly property string text: current ? current.text : ""
    readonly property bool isError: current ? current.isError : false
    property var current: null
    property var queue: []

    function show(text, isError, duration) {
        queue = queue.concat([{ text: text, isError: isError === true, duration: duration > 0 ? duration : Notices.standardDuration }])
        if (!current)
            next()
    }
    function clear() {
        queue = []
        timer.stop()
        current = null
    }
    function next() {
        if (queue.length === 0) {
            current = null
            return
        }
        current = queue[0]
        queue = queue.slice(1)
        timer.interval = current.duration
        timer.restart()
    }

    Timer {
        id: timer
        onTriggered: host.next()
    }

    Rectangle {
        id: bar
        objectName: "snackBarBox"
        visible: host.current !== null
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(host.width - 32, Math.max(320, label.implicitWidth + 48))
        height: label.implicitHeight + 28
        radius: 4
        color: host.isError ? Theme.error : "#323232"
        Label {
            id: label
            objectName: "snackBarText"
            anchors.fill: parent
            anchors.margins: 14
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            text: host.text
            color: "white"
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignVCenter
        }
        MouseArea {
            anchors.fill: parent
            onClicked: host.next()
        }
    }
}
