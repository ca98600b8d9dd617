import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The question before something is deleted: ask() answers a Promise of true or false.
Dialog {
    id: dialog
    objectName: "deleteQuestion"

    property var _resolve: null

    function ask() {
        return new Promise(function(resolve) { dialog._resolve = resolve; dialog.open() })
    }
    function _answer(value) {
        const resolve = _resolve
        _resolve = null
        close()
        if (resolve)
            resolve(value)
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: "Delete"
    onClosed: if (_resolve) _answer(false)

    Label { text: "Are you sure you want to delete this? This cannot be undone." ; wrapMode: Text.Wrap; width: 320 }

    footer: DialogButtonBox {
        Button { objectName: "deleteNo"; text: "Cancel"; flat: true; onClicked: dialog._answer(false) }
        Button { objectName: "deleteYes"; text: "Delete"; flat: true; Material.foreground: "#C62828"; onClicked: dialog._answer(true) }
    }
}
