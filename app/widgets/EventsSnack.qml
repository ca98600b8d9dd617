import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A snack bar at the bottom of the event views: show(text[, ms, isError]).
Popup {
    id: snack
    objectName: "eventsSnack"

    property string text: ""
    property bool isError: false

    function show(message, ms, error) {
        text = message
        isError = error === true
        timer.interval = ms || 4000
        open()
        timer.restart()
    }

    parent: Overlay.overlay
    x: (parent ? parent.width - width : 0) / 2
    y: parent ? parent.height - height - 24 : 0
    width: Math.min(560, parent ? parent.width - 32 : 560)
    closePolicy: Popup.NoAutoClose
    padding: 14
    background: Rectangle { radius: 4; color: snack.isError ? "#C62828" : "#323232" }
    contentItem: Label {
        objectName: "eventsSnackText"
        text: snack.text
        color: "white"
        wrapMode: Text.Wrap
    }
    Timer { id: timer; onTriggered: snack.close() }
}
