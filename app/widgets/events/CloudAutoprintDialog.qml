import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Cloud Auto-Print": which image types of an event's cloud photos print automatically and
// how many copies are added to each photo's own. showCloudAutoprintDialog(eventcode)
// answers a Promise that settles when the dialog closes.
Dialog {
    id: dialog
    objectName: "cloudAutoprintDialog"

    property EventsController events: null
    property string eventcode: ""
    property var enabledTypes: []
    property int additionalCopies: 0
    property bool isLoading: true
    property bool isSaving: false
    property string error: ""
    property var _resolve: null

    readonly property var imageTypes: [
        { type: "photo", label: "Photos" },
        { type: "ai-photo", label: "AI Photos" },
        { type: "layout", label: "Layouts" }
    ]

    function showCloudAutoprintDialog(code) {
        eventcode = code
        enabledTypes = []
        additionalCopies = 0
        isLoading = true
        isSaving = false
        error = ""
        open()
        _loadConfig()
        return new Promise(function(resolve) { dialog._resolve = resolve })
    }
    function _loadConfig() {
        Promise.resolve(events.getCloudAutoprintConfig(eventcode)).then(function(config) {
            if (!dialog.visible)
                return
            dialog.enabledTypes = (config.enabledTypes || []).slice()
            dialog.additionalCopies = config.additionalCopies || 0
            dialog.isLoading = false
            dialog.error = ""
        }, function() {
            dialog.error = "Failed to load configuration"
            dialog.isLoading = false
        })
    }
    function _toggleType(type, checked) {
        const list = enabledTypes.filter(function(t) { return t !== type })
        if (checked)
            list.push(type)
        enabledTypes = list
    }
    function _saveConfig() {
        if (isSaving)
            return
        isSaving = true
        const config = { enabledTypes: enabledTypes.slice(), additionalCopies: Math.max(0, additionalCopies) }
        Promise.resolve(events.setCloudAutoprintConfig(eventcode, config)).then(function() {
            if (dialog.visible)
                dialog.close()
        }, function() {
            if (!dialog.visible)
                return
            dialog.isSaving = false
            Notices.showSnackBar("Failed to save configuration", true, 4000)
        })
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: "Cloud Auto-Print"
    onClosed: { const r = _resolve; _resolve = null; if (r) r() }

    contentItem: Item {
        implicitWidth: dialog.isLoading || dialog.error !== "" ? 300 : Math.min(350, (Overlay.overlay ? Overlay.overlay.width : 400) - 64)
        implicitHeight: dialog.isLoading || dialog.error !== "" ? 200 : Math.min(body.implicitHeight, (Overlay.overlay ? Overlay.overlay.height : 600) - 180)

        BusyIndicator { anchors.centerIn: parent; visible: dialog.isLoading; running: visible }

        ColumnLayout {
            anchors.centerIn: parent
            visible: !dialog.isLoading && dialog.error !== ""
            Icon { Layout.alignment: Qt.AlignHCenter; name: "warning"; size: 48; color: "#C62828" }
            Label { objectName: "autoprintError"; Layout.alignment: Qt.AlignHCenter; text: dialog.error; color: "#C62828" }
            Button {
                objectName: "autoprintRetry"
                Layout.alignment: Qt.AlignHCenter
                text: "Retry"
                onClicked: { dialog.isLoading = true; dialog.error = ""; dialog._loadConfig() }
            }
        }

        Flickable {
            anchors.fill: parent
            visible: !dialog.isLoading && dialog.error === ""
            contentHeight: body.implicitHeight
            clip: true
            ColumnLayout {
                id: body
                width: parent.width
                spacing: 2
                Label { text: "Auto-print these image types:"; font.pixelSize: 15; font.weight: Font.Medium }
                Repeater {
                    model: dialog.imageTypes
                    CheckDelegate {
                        required property var modelData
                        objectName: "type_" + modelData.type
                        Layout.fillWidth: true
                        text: modelData.label
                        checked: dialog.enabledTypes.indexOf(modelData.type) >= 0
                        enabled: !dialog.isSaving
                        onToggled: dialog._toggleType(modelData.type, checked)
                    }
                }
                MenuSeparator { Layout.fillWidth: true }
                Label { text: "Additional Copies:" }
                Label {
                    objectName: "copiesHint"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: "#616161"
                    text: dialog.additionalCopies === 0 ? "Only print photos with copy metadata"
                                                         : "Print every photo (+" + dialog.additionalCopies + " to metadata copies)"
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    RoundButton {
                        objectName: "decreaseCopies"
                        text: "\u2212"
                        flat: true
                        enabled: !dialog.isSaving && dialog.additionalCopies > 0
                        ToolTip.visible: hovered; ToolTip.text: "Decrease additional copies"
                        onClicked: if (dialog.additionalCopies > 0) dialog.additionalCopies -= 1
                    }
                    Rectangle {
                        implicitWidth: 60; implicitHeight: 36; radius: 4; border.color: "#BDBDBD"
                        Label { objectName: "additionalCopies"; anchors.centerIn: parent; text: dialog.additionalCopies; font.pixelSize: 16 }
                    }
                    RoundButton {
                        objectName: "increaseCopies"
                        text: "+"
                        flat: true
                        enabled: !dialog.isSaving && dialog.additionalCopies < 10
                        ToolTip.visible: hovered; ToolTip.text: "Increase additional copies"
                        onClicked: if (dialog.additionalCopies < 10) dialog.additionalCopies += 1
                    }
                }
                Rectangle {
                    objectName: "noTypesWarning"
                    visible: dialog.enabledTypes.length === 0
                    Layout.fillWidth: true
                    implicitHeight: warning.implicitHeight + 16
                    radius: 6
                    color: "#FFF3E0"
                    border.color: "#FB8C00"
                    Label {
                        id: warning
                        anchors.fill: parent
                        anchors.margins: 8
                        wrapMode: Text.Wrap
                        text: "No image types selected. Cloud photos will not auto-print."
                        leftPadding: 24
                        Icon { name: "warning"; size: 18; color: warning.color; y: warning.topPadding }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button { objectName: "autoprintCancel"; text: "Cancel"; flat: true; enabled: !dialog.isSaving; onClicked: dialog.close() }
        Button {
            objectName: "autoprintSave"
            text: dialog.isSaving ? "" : "Save"
            highlighted: true
            enabled: !dialog.isLoading && !dialog.isSaving && dialog.error === ""
            onClicked: dialog._saveConfig()
            BusyIndicator { anchors.centerIn: parent; width: 16; height: 16; visible: dialog.isSaving; running: visible }
        }
    }
}
