import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A busy indicator that covers the window while some work runs; the user cannot close it
// (DialogHost.showAsync does).
Dialog {
    id: dialog
    objectName: "loadingDialog"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    background: Item {}
    padding: 0
    BusyIndicator {
        running: true
        anchors.centerIn: parent
    }
}
