import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// Toasts at the bottom right of the window, 400 wide, sliding in and out over 600 ms; at
// most four at once (a new one pushes the oldest out). Fills its parent. It shows what is
// posted to ToastCenter (and plain texts given to show()).
Item {
    id: overlay
    objectName: "toastOverlay"
    anchors.fill: parent
    // Under the dialogs, so a toast never covers a dialog's buttons.
    z: -1
    visible: !Navigation.guestScreenShown

    readonly property int maxToasts: 4
    readonly property int animation: 600
    readonly property int defaultDuration: 4000
    // The titles on screen, oldest first.
    property var texts: []

    ListModel { id: toasts }
    property int counter: 0

    function refreshTexts() {
        const out = []
        for (let i = 0; i < toasts.count; ++i)
            out.push(toasts.get(i).title)
        texts = out
    }
    function indexOf(toastId) {
        for (let i = 0; i < toasts.count; ++i) {
            if (toasts.get(i).toastId === toastId)
                return i
        }
        return -1
    }
    function removeAt(i) {
        const toastId = toasts.get(i).toastId
        toasts.remove(i)
        refreshTexts()
        ToastCenter.reportGone(toastId)
    }
    // A toast: { id, title, description, look, autoCloseMs } (autoCloseMs 0: stays until closed).
    function showToast(toast) {
        const toastId = toast.id ? String(toast.id) : "toast-" + (counter++)
        const existing = indexOf(toastId)
        if (existing >= 0)
            toasts.remove(existing)
        while (toasts.count >= maxToasts)
            removeAt(0)
        toasts.append({
            toastId: toastId,
            title: toast.title || "",
            description: toast.description || "",
            look: toast.look || "success",
            autoCloseMs: toast.autoCloseMs === undefined ? defaultDuration : toast.autoCloseMs
        })
        refreshTexts()
    }
    function show(text) { showToast({ title: text }) }
    function dismiss(toastId) {
        const i = indexOf(toastId)
        if (i >= 0)
            removeAt(i)
    }

    Connections {
        target: ToastCenter
        function onShown(toast) { overlay.showToast(toast) }
        function onDismissed(toastId) { overlay.dismiss(toastId) }
    }

    ListView {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: Math.min(400, overlay.width - 32)
        height: Math.min(contentHeight, overlay.height - 32)
        interactive: false
        spacing: 8
        verticalLayoutDirection: ListView.BottomToTop
        model: toasts
        add: Transition { NumberAnimation { property: "x"; from: 420; to: 0; duration: overlay.animation; easing.type: Easing.OutCubic } }
        remove: Transition { NumberAnimation { property: "opacity"; to: 0; duration: overlay.animation } }
        displaced: Transition { NumberAnimation { property: "y"; duration: overlay.animation } }
        delegate: Pane {
            id: toast
            required property string toastId
            required property string title
            required property string description
            required property string look
            required property int autoCloseMs
            width: ListView.view.width
            Material.elevation: 6
            Material.background: "white"
            padding: 12
            RowLayout {
                width: parent.width
                spacing: 10
                Rectangle {
                    implicitWidth: 4
                    Layout.fillHeight: true
                    radius: 2
                    color: toast.look === "error" ? Theme.error : toast.look === "warning" ? Theme.amber : Theme.green
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: toast.title; font.weight: Font.DemiBold; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    Label {
                        visible: toast.description !== ""
                        text: toast.description
                        color: Theme.grey
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                IconButton {
                    iconName: "close"
                    iconSize: 14
                    implicitWidth: 28
                    implicitHeight: 28
                    onClicked: overlay.dismiss(toast.toastId)
                }
            }
            Timer {
                running: toast.autoCloseMs > 0
                interval: Math.max(1, toast.autoCloseMs)
                onTriggered: overlay.dismiss(toast.toastId)
            }
        }
    }
}
