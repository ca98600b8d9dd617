import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Spoof <size> to:": a target from the presets or custom dimensions, optionally turned
// 90°. pick(sourceSize) answers a Promise of the target text or null.
Dialog {
    id: dialog
    objectName: "spoofPickerDialog"

    property string sourceSize: ""
    property int selectedPreset: -1
    property bool useCustom: false
    property bool rotate: false
    readonly property string answerText: EventViewRules.spoofResult(useCustom, selectedPreset, widthField.text,
                                                                heightField.text, rotate)
    property var _resolve: null

    function pick(size) {
        sourceSize = size
        selectedPreset = -1
        useCustom = false
        rotate = false
        widthField.text = ""
        heightField.text = ""
        open()
        return new Promise(function(resolve) { dialog._resolve = resolve })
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
    // Set, not left implicit: a titled dialog's implicit width and its title's width loop.
    width: contentItem.implicitWidth + leftPadding + rightPadding
    title: "Spoof " + sourceSize + " to:"
    onClosed: if (_resolve) _answer(null)

    contentItem: Flickable {
        implicitWidth: Math.min(400, (Overlay.overlay ? Overlay.overlay.width : 450) - 64)
        implicitHeight: Math.min(body.implicitHeight, (Overlay.overlay ? Overlay.overlay.height : 600) - 180)
        contentHeight: body.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 4
            Label { Layout.fillWidth: true; wrapMode: Text.Wrap; font.pixelSize: 13; text: "Select a preset size, then optionally enable 90° rotation." }
            ListView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(280, contentHeight)
                clip: true
                model: EventViewRules.sizePresets
                delegate: RadioDelegate {
                    required property var modelData
                    required property int index
                    objectName: "preset_" + index
                    text: modelData.label
                    width: ListView.view.width
                    height: 52
                    checked: !dialog.useCustom && dialog.selectedPreset === index
                    onClicked: { dialog.selectedPreset = index; dialog.useCustom = false }
                    background: Rectangle { color: parent.checked ? "#FFE0B2" : "transparent" }
                    contentItem: ColumnLayout {
                        spacing: 0
                        Label { text: modelData.label; font.pixelSize: 14; Layout.rightMargin: 40 }
                        Label { text: modelData.dimensions + " - " + modelData.description; font.pixelSize: 12; color: "#616161"; Layout.rightMargin: 40; elide: Text.ElideRight; Layout.fillWidth: true }
                    }
                }
            }
            MenuSeparator { Layout.fillWidth: true }
            RadioDelegate {
                objectName: "customDimensions"
                Layout.fillWidth: true
                text: "Custom dimensions"
                checked: dialog.useCustom
                onClicked: { dialog.useCustom = true; dialog.selectedPreset = -1 }
            }
            RowLayout {
                visible: dialog.useCustom
                Layout.fillWidth: true
                TextField { id: widthField; objectName: "customWidth"; Layout.fillWidth: true; placeholderText: "Width (px)"; inputMethodHints: Qt.ImhDigitsOnly; validator: RegularExpressionValidator { regularExpression: /[0-9]*/ } }
                Label { text: "x" }
                TextField { id: heightField; objectName: "customHeight"; Layout.fillWidth: true; placeholderText: "Height (px)"; inputMethodHints: Qt.ImhDigitsOnly; validator: RegularExpressionValidator { regularExpression: /[0-9]*/ } }
            }
            MenuSeparator { Layout.fillWidth: true }
            CheckDelegate {
                objectName: "rotateCheck"
                text: "Rotate image 90°"
                Layout.fillWidth: true
                enabled: dialog.useCustom || dialog.selectedPreset >= 0
                checked: dialog.rotate
                onToggled: dialog.rotate = checked
                contentItem: ColumnLayout {
                    spacing: 0
                    Label { text: "Rotate image 90°"; Layout.rightMargin: 40; opacity: parent.parent.enabled ? 1 : 0.5 }
                    Label { text: "Rotate before printing (for orientation mismatch)"; font.pixelSize: 12; color: "#616161"; Layout.rightMargin: 40; wrapMode: Text.Wrap; Layout.fillWidth: true }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button { objectName: "pickerCancel"; text: "Cancel"; flat: true; onClicked: dialog._answer(null) }
        Button { objectName: "pickerApply"; text: "Apply"; flat: true; enabled: dialog.answerText !== ""; onClicked: dialog._answer(dialog.answerText) }
    }
}
