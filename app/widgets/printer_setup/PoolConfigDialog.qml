import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The form in which a print pool is created or edited: name, default flag, printers and
// size labels. It only collects the answer:
//
//     PoolConfigDialog { id: poolDialog; printers: providers.printController.printers }
//     poolDialog.show(existingPool).then(function (answer) { ... })   // answer or null
//
// answer: { name (trimmed), printers: [names], sizes: [labels], isDefault }
Dialog {
    id: dialog
    objectName: "poolConfigDialog"

    // The local printers [{ name, isDefault, status }], in the controller's order.
    property var printers: []
    // The pool being edited (the shape of the controller's `pools`), or null to create one.
    property var existingPool: null

    property var _selectedPrinters: []
    property var _selectedSizes: []
    property bool _isDefault: false
    property var _resolve: null
    property bool _saved: false

    readonly property bool canSave: PoolViewRules.canSave(nameField.text, _selectedPrinters, _selectedSizes)

    function show(pool) {
        existingPool = pool || null
        nameField.text = existingPool ? existingPool.name : ""
        _selectedPrinters = existingPool ? existingPool.printers.map(function (m) { return m.printerName }) : []
        _selectedSizes = existingPool ? existingPool.sizes.slice() : []
        _isDefault = existingPool ? !!existingPool.isDefault : false
        _saved = false
        return new Promise(function (resolve) {
            dialog._resolve = resolve
            dialog.open()
        })
    }

    function _finish(value) {
        const resolve = _resolve
        _resolve = null
        if (resolve)
            resolve(value)
    }

    function _save() {
        if (nameField.text.trim() === "") {
            snack.visible = true
            snackTimer.restart()
            return
        }
        _saved = true
        _finish(PoolViewRules.dialogAnswer(nameField.text, _selectedPrinters, _selectedSizes, _isDefault))
        close()
    }

    onClosed: if (!_saved) _finish(null)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(500, parent ? parent.width - 32 : 500)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    title: existingPool ? "Edit Print Pool" : "Create Print Pool"

    footer: DialogButtonBox {
        Button {
            objectName: "poolCancel"
            text: "Cancel"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "poolSave"
            text: "Save"
            highlighted: true
            enabled: dialog.canSave
            onClicked: dialog._save()
        }
    }

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth
        implicitHeight: form.implicitHeight
        // Shown while the form is taller than the window leaves, so the rest is found.
        ScrollBar.vertical.policy: form.implicitHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

        ColumnLayout {
            id: form
            // The scroll bar keeps a strip of its own beside the form.
            width: scroll.availableWidth - (scroll.ScrollBar.vertical.visible ? scroll.ScrollBar.vertical.width + 4 : 0)
            spacing: 12

            TextField {
                id: nameField
                objectName: "poolName"
                Layout.fillWidth: true
                placeholderText: "e.g., \"6x4 Printers\" or \"Main Event\""
                Label {
                    text: "Pool Name"
                    font.pixelSize: 11
                    color: "#616161"
                    anchors.bottom: parent.top
                }
                Layout.topMargin: 12
            }

            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label { text: "Default Pool" }
                    Label {
                        text: "Use this pool when no size match is found"
                        font.pixelSize: 12
                        color: "#616161"
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                Switch {
                    objectName: "poolDefault"
                    checked: dialog._isDefault
                    onToggled: dialog._isDefault = checked
                }
            }

            Label { text: "Assign Printers"; font.bold: true }
            Rectangle {
                visible: dialog.printers.length === 0
                Layout.fillWidth: true
                implicitHeight: 48
                radius: 6
                color: "#F5F5F5"
                Label {
                    anchors.centerIn: parent
                    text: "No printers available"
                    color: "#616161"
                }
            }
            Rectangle {
                visible: dialog.printers.length > 0
                Layout.fillWidth: true
                implicitHeight: Math.min(200, printerList.contentHeight + 2)
                border.color: "#E0E0E0"
                radius: 6
                ListView {
                    id: printerList
                    objectName: "poolPrinterList"
                    anchors.fill: parent
                    anchors.margins: 1
                    clip: true
                    model: dialog.printers
                    delegate: CheckDelegate {
                        id: printerRow
                        required property var modelData
                        required property int index
                        objectName: "poolPrinter_" + modelData.name
                        text: modelData.name
                        width: ListView.view.width
                        checked: dialog._selectedPrinters.indexOf(modelData.name) >= 0
                        onToggled: dialog._selectedPrinters = PoolViewRules.toggled(dialog._selectedPrinters,
                                                                                     modelData.name, checked)
                        contentItem: ColumnLayout {
                            spacing: 0
                            Label {
                                text: printerRow.modelData.name
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Row {
                                spacing: 4
                                // Darker shades of green, grey, blue and red: 12-px text on white at 4.5:1 or more.
                                readonly property var look: ({
                                    connected: ["Ready", Theme.green],
                                    disconnected: ["Offline", Theme.grey],
                                    printing: ["Printing", "#1565C0"],
                                    error: ["Error", Theme.error]
                                })[printerRow.modelData.status] || ["Offline", Theme.grey]
                                Rectangle {
                                    width: 8; height: 8; radius: 4
                                    anchors.verticalCenter: parent.verticalCenter
                                    color: parent.look[1]
                                }
                                Label {
                                    objectName: "printerStatusText_" + printerRow.modelData.name
                                    text: parent.look[0]
                                    color: parent.look[1]
                                    font.pixelSize: 12
                                }
                            }
                        }
                        Rectangle {
                            visible: printerRow.index > 0
                            width: parent.width
                            height: 1
                            color: "#EEEEEE"
                        }
                    }
                }
            }

            Label { text: "Assign Print Sizes"; font.bold: true }
            Label {
                text: "Jobs matching these sizes will route to this pool"
                font.pixelSize: 12
                color: "#616161"
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: PoolViewRules.poolSizeLabels
                    FilterChip {
                        required property string modelData
                        objectName: "sizeChip_" + modelData
                        text: modelData
                        checked: dialog._selectedSizes.indexOf(modelData) >= 0
                        onToggled: dialog._selectedSizes = PoolViewRules.toggled(dialog._selectedSizes, modelData,
                                                                                 checked)
                    }
                }
            }
        }
    }

    // "Please enter a pool name" for 4 seconds.
    Rectangle {
        id: snack
        visible: false
        parent: dialog.contentItem
        anchors.bottom: parent ? parent.bottom : undefined
        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
        width: snackText.implicitWidth + 32
        height: snackText.implicitHeight + 20
        radius: 4
        color: "#323232"
        z: 5
        Label {
            id: snackText
            anchors.centerIn: parent
            text: "Please enter a pool name"
            color: "white"
        }
        Timer {
            id: snackTimer
            interval: 4000
            onTriggered: snack.visible = false
        }
    }
}
