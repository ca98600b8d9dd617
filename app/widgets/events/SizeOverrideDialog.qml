import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Print Size Overrides": the distinct pixel sizes of an event's photos, each with its
// override; every change is stored at once. showSizeOverrideDialog(eventcode) answers a
// Promise that settles when the dialog closes.
Dialog {
    id: dialog
    objectName: "sizeOverrideDialog"

    property EventsController events: null
    property var photoStore: null
    property string eventcode: ""
    property var overrides: ({})
    property var photoSizes: []
    property bool isLoading: true
    property var _resolve: null

    function showSizeOverrideDialog(code) {
        eventcode = code
        overrides = ({})
        photoSizes = []
        isLoading = true
        open()
        _loadData()
        return new Promise(function(resolve) { dialog._resolve = resolve })
    }

    function _loadData() {
        const code = eventcode
        Promise.resolve(events.getSizeOverrides(code)).then(function(map) {
            return Promise.resolve(photoStore.uniquePhotoSizes(code)).then(function(sizes) {
                if (!dialog.visible || dialog.eventcode !== code)
                    return
                dialog.overrides = map || {}
                dialog.photoSizes = sizes || []
                dialog.isLoading = false
            })
        }).catch(function() { dialog.isLoading = false })
    }
    function _after(operation) {
        Promise.resolve(operation).then(function() { if (dialog.visible) dialog._loadData() },
                                        function(error) { console.warn("[sizes] " + error) })
    }
    function _removeOverride(size) { _after(events.removeSizeOverride(eventcode, size)) }
    function _addOverride(size) {
        picker.pick(size).then(function(target) {
            if (target && dialog.visible)
                dialog._after(events.setSizeOverride(dialog.eventcode, size, target))
        })
    }
    function _addCustom() {
        custom.ask().then(function(pair) {
            if (pair && dialog.visible)
                dialog._after(events.setSizeOverride(dialog.eventcode, pair.from, pair.to))
        })
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // Set, not left implicit: a titled dialog's implicit width and its title's width loop.
    width: contentItem.implicitWidth + leftPadding + rightPadding
    title: "Print Size Overrides"
    onClosed: { const r = _resolve; _resolve = null; if (r) r() }

    SpoofSizePickerDialog { id: picker }
    CustomOverrideDialog { id: custom }

    contentItem: Item {
        implicitWidth: Math.min(450, (Overlay.overlay ? Overlay.overlay.width : 500) - 64)
        implicitHeight: dialog.isLoading ? 80 : body.implicitHeight
        BusyIndicator { anchors.centerIn: parent; visible: dialog.isLoading; running: visible }
        ColumnLayout {
            id: body
            width: parent.width
            visible: !dialog.isLoading
            spacing: 4
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 13
                text: "Override how specific image dimensions are matched to print sizes."
            }
            Label {
                objectName: "noPhotosText"
                visible: dialog.photoSizes.length === 0
                text: "No photos in this event yet."
                color: "#616161"
                topPadding: 8
                bottomPadding: 8
            }
            ListView {
                id: sizes
                objectName: "photoSizes"
                visible: dialog.photoSizes.length > 0
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(300, contentHeight)
                clip: true
                model: dialog.photoSizes
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "size_" + modelData
                    readonly property var target: dialog.overrides[modelData]
                    width: ListView.view.width
                    // As tall as its two lines and buttons, so no row runs into the next.
                    topPadding: 2
                    bottomPadding: 2
                    // A plain hover shade: the style's ripple drew a line across the hovered
                    // row's label under OpenGL.
                    background: Rectangle { color: parent.down ? "#E0E0E0" : parent.hovered ? "#F0F0F0" : "transparent" }
                    contentItem: RowLayout {
                        spacing: 0
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            spacing: 0
                            Label { text: modelData; font.pixelSize: 15 }
                            Label {
                                objectName: "sizeSubtitle"
                                text: EventViewRules.overrideSubtitle(target)
                                // The accent reads at 4.5:1 or more on white and on the row's hover grey.
                                color: target ? Theme.accent : Theme.grey
                                font.pixelSize: 12
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                            }
                        }
                        IconButton { objectName: "removeOverride"; visible: !!target; iconName: "close"; Layout.alignment: Qt.AlignVCenter; ToolTip.visible: hovered; ToolTip.text: "Remove override"; onClicked: dialog._removeOverride(modelData) }
                        IconButton { objectName: "editOverride"; visible: !!target; iconName: "edit"; Layout.alignment: Qt.AlignVCenter; ToolTip.visible: hovered; ToolTip.text: "Edit override"; onClicked: dialog._addOverride(modelData) }
                        IconButton { objectName: "addOverride"; visible: !target; iconName: "add"; Layout.alignment: Qt.AlignVCenter; ToolTip.visible: hovered; ToolTip.text: "Add override"; onClicked: dialog._addOverride(modelData) }
                    }
                }
            }
            MenuSeparator { Layout.fillWidth: true }
            ItemDelegate {
                objectName: "addCustomOverride"
                Layout.fillWidth: true
                text: "Add custom size override"
                icon.width: 0
                leftPadding: 48
                Icon { name: "addCircle"; size: 20; x: 16; anchors.verticalCenter: parent.verticalCenter; color: Theme.surfaceText }
                onClicked: dialog._addCustom()
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "clearAllOverrides"
            visible: Object.keys(dialog.overrides).length > 0
            text: "Clear All"
            flat: true
            onClicked: dialog._after(dialog.events.clearSizeOverrides(dialog.eventcode))
        }
        Button { objectName: "closeOverrides"; text: "Close"; flat: true; onClicked: dialog.close() }
    }
}
