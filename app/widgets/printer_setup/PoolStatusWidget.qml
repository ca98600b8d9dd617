import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The print-pool card of the settings page: pool mode on and off, each pool's printers,
// sizes and queue, and creating, editing, enabling, disabling and deleting pools.
//
//     PoolStatusWidget { providers: root.providers }
Pane {
    id: card
    objectName: "poolStatusWidget"

    property QtObject providers
    readonly property var controller: providers ? providers.printPoolController : null
    readonly property var pools: controller ? controller.pools : []
    readonly property bool poolModeEnabled: controller ? controller.poolModeEnabled : false
    readonly property var jobCounts: controller ? controller.jobCounts : ({})
    readonly property var printerStates: controller ? controller.printerStates : ({})

    // Collapsed whenever the card is made.
    property bool expanded: false

    Material.elevation: 1
    Material.background: "white"
    padding: 12

    function _createPool() {
        return poolDialog.show(null).then(function (answer) {
            if (!answer || !card.controller)
                return
            return card.controller.createPool(answer.name, answer.printers, answer.sizes, answer.isDefault)
        })
    }

    function _editPool(pool) {
        return poolDialog.show(pool).then(function (answer) {
            if (!answer || !card.controller)
                return
            return card.controller.updatePool(PoolViewRules.editedPool(pool, answer))
        })
    }

    function _deletePool(pool) {
        return new Promise(function (resolve) {
            deletePoolDialog.poolName = pool.name
            deletePoolDialog.answer = false
            deletePoolDialog.resolve = resolve
            deletePoolDialog.open()
        }).then(function (ok) {
            if (ok === true && card.controller)
                return card.controller.deletePool(pool.id)
        })
    }

    PoolConfigDialog {
        id: poolDialog
        printers: card.providers && card.providers.printController ? card.providers.printController.printers : []
    }

    Item {
        Dialog {
            id: deletePoolDialog
            objectName: "deletePoolDialog"
            property string poolName
            property bool answer: false
            property var resolve: null
            onClosed: {
                const resolve = deletePoolDialog.resolve
                deletePoolDialog.resolve = null
                if (resolve)
                    resolve(deletePoolDialog.answer)
            }
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            title: "Delete Pool"
            width: Math.min(420, parent.width - 32)
            Label {
                width: parent.width
                wrapMode: Text.WordWrap
                text: "Are you sure you want to delete \"" + deletePoolDialog.poolName + "\"?"
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "deleteCancel"
                    text: "Cancel"
                    flat: true
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                Button {
                    objectName: "deleteConfirm"
                    text: "Delete"
                    highlighted: true
                    Material.accent: Material.color(Material.Red)
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
            onAccepted: answer = true
        }
    }

    contentItem: ColumnLayout {
        spacing: 8

        // Header, also shown while collapsed.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ItemDelegate {
                objectName: "poolHeader"
                Layout.fillWidth: true
                padding: 4
                onClicked: card.expanded = !card.expanded
                contentItem: RowLayout {
                    spacing: 8
                    Icon { name: "layers"; size: 18; color: Material.primaryColor }
                    Label { text: "Print Pools"; font.pixelSize: 16; font.bold: true }
                    Rectangle {
                        objectName: "poolModeBadge"
                        radius: 4
                        color: card.poolModeEnabled ? Theme.accent : "#E0E0E0"
                        implicitWidth: badgeText.implicitWidth + 12
                        implicitHeight: badgeText.implicitHeight + 4
                        Label {
                            id: badgeText
                            anchors.centerIn: parent
                            text: card.poolModeEnabled ? "Active" : "Disabled"
                            font.pixelSize: 11
                            color: card.poolModeEnabled ? "white" : "#616161"
                        }
                    }
                    Item { Layout.fillWidth: true }
                    Icon { name: card.expanded ? "expandLess" : "expandMore"; color: "#616161" }
                }
            }
            IconButton {
                objectName: "poolRefresh"
                iconName: "refresh"
                ToolTip.visible: hovered
                ToolTip.text: "Refresh queue status"
                onClicked: if (card.controller) card.controller.refreshPrinterStates()
            }
            ToolButton {
                objectName: "poolAdd"
                text: "+"
                font.pixelSize: 20
                ToolTip.visible: hovered
                ToolTip.text: "Create pool"
                onClicked: card._createPool()
            }
        }

        ColumnLayout {
            objectName: "poolBody"
            visible: card.expanded
            Layout.fillWidth: true
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                Switch {
                    objectName: "poolModeSwitch"
                    text: "Enable Pool Mode"
                    checked: card.poolModeEnabled
                    onToggled: if (card.controller) card.controller.poolModeEnabled = checked
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "poolCount"
                    visible: card.pools.length > 0
                    text: PoolViewRules.poolCountText(card.pools.length)
                    color: "#616161"
                }
            }

            ColumnLayout {
                objectName: "poolEmpty"
                visible: card.pools.length === 0
                Layout.fillWidth: true
                spacing: 4
                Icon { Layout.alignment: Qt.AlignHCenter; name: "inbox"; size: 32; color: "#707070" }
                Label { Layout.alignment: Qt.AlignHCenter; text: "No print pools configured" }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "Create a pool to route jobs to multiple printers"
                    color: "#616161"
                    font.pixelSize: 12
                }
                Button {
                    objectName: "createPoolButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Create Pool"
                    onClicked: card._createPool()
                }
            }

            ListView {
                id: poolList
                objectName: "poolList"
                visible: card.pools.length > 0
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(300, contentHeight)
                clip: true
                model: card.pools
                delegate: poolRow
            }

            RowLayout {
                visible: card.pools.length > 0
                Layout.fillWidth: true
                spacing: 4
                Icon { name: "info"; size: 16; color: "#616161"; Layout.alignment: Qt.AlignTop }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Jobs route to the pool matching the print size, then to the printer with fewest queued jobs."
                    font.pixelSize: 12
                    color: "#616161"
                }
            }
        }
    }

    Component {
        id: poolRow
        ItemDelegate {
            id: row
            required property var modelData
            required property int index
            readonly property int queued: PoolViewRules.queuedJobs(modelData, card.jobCounts)
            readonly property string level: PoolViewRules.queueLevel(queued)
            objectName: "poolRow_" + modelData.name
            width: ListView.view.width
            padding: 6
            onClicked: card._editPool(modelData)

            Rectangle {
                visible: row.index > 0
                width: parent.width
                height: 1
                color: "#EEEEEE"
            }

            contentItem: RowLayout {
                spacing: 8
                Switch {
                    objectName: "poolEnabled"
                    checked: row.modelData.enabled
                    onToggled: {
                        const edited = Object.assign({}, row.modelData)
                        edited.enabled = checked
                        if (card.controller)
                            card.controller.updatePool(edited)
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            text: row.modelData.name
                            font.bold: true
                            elide: Text.ElideRight
                            Layout.fillWidth: implicitWidth > width
                            Layout.maximumWidth: implicitWidth
                        }
                        Rectangle {
                            visible: row.modelData.isDefault
                            radius: 3
                            color: "#FFF3E0"
                            implicitWidth: defaultText.implicitWidth + 8
                            implicitHeight: defaultText.implicitHeight + 2
                            Label { id: defaultText; anchors.centerIn: parent; text: "Default"; font.pixelSize: 10 }
                        }
                        Item { Layout.fillWidth: true }
                    }
                    Label {
                        objectName: "poolSummary"
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: PoolViewRules.poolSummary(row.modelData, card.printerStates)
                        font.pixelSize: 12
                        color: "#616161"
                    }
                }
                Rectangle {
                    objectName: "queueBadge"
                    radius: 10
                    color: row.level === "error" ? Material.color(Material.Red)
                                                 : row.level === "primary" ? Theme.accent : "#EEEEEE"
                    implicitWidth: queueRow.implicitWidth + 12
                    implicitHeight: 22
                    Row {
                        id: queueRow
                        anchors.centerIn: parent
                        spacing: 3
                        Icon {
                            name: "queue"
                            color: row.level === "neutral" ? "#616161" : "white"
                        }
                        Label {
                            objectName: "queueCount"
                            text: row.queued
                            color: row.level === "neutral" ? "#616161" : "white"
                        }
                    }
                }
                IconButton {
                    objectName: "poolDelete"
                    iconName: "delete"
                    Material.foreground: Material.color(Material.Red)
                    ToolTip.visible: hovered
                    ToolTip.text: "Delete pool"
                    onClicked: card._deletePool(row.modelData)
                }
            }
        }
    }
}
