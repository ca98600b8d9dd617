import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The left-hand column of the printer configuration screen: every driver size twice, for
// normal and strip printing, each with its switch and a mark when it carries unsaved changes.
// It holds no state; both actions go back to the screen.
Item {
    id: panel
    objectName: "sizeListPanel"

    property string printerName
    // [{ displayName, pageSize, width, height }] in driver order
    property var sizes: []
    // size-mode keys ("<page size>/<mode>") switched off
    property var disabledKeys: []
    // the selected size's page-size keyword ("" for none) and mode
    property string selectedPageSize
    property string selectedMode: "normal"
    // record keys and size-mode keys with unsaved changes
    property var modifiedSizeKeys: []

    signal sizeSelected(var size, string mode)
    signal sizeToggled(var size, string mode, bool enabled)

    readonly property var _items: {
        const items = []
        for (const size of sizes) {
            items.push({ size: size, mode: "normal" })
            items.push({ size: size, mode: "strip" })
        }
        return items
    }
    readonly property int enabledCount: {
        let n = 0
        for (const item of _items) {
            if (disabledKeys.indexOf(item.size.pageSize + "/" + item.mode) < 0)
                n += 1
        }
        return n
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        RowLayout {
            Layout.leftMargin: 12
            Layout.topMargin: 12
            spacing: 8
            Label {
                text: "PRINT SIZES"
                font.bold: true
                font.letterSpacing: 1
                color: "#616161"
            }
            Rectangle {
                objectName: "enabledBadge"
                radius: height / 2
                color: Qt.lighter(Material.primaryColor, 1.8)
                implicitWidth: Math.max(24, badgeText.implicitWidth + 12)
                implicitHeight: badgeText.implicitHeight + 4
                Label {
                    id: badgeText
                    objectName: "enabledBadgeText"
                    anchors.centerIn: parent
                    text: panel.enabledCount
                    font.pixelSize: 12
                    font.bold: true
                    color: Qt.darker(Material.primaryColor, 1.6)
                }
            }
        }

        ListView {
            id: list
            objectName: "sizeList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: panel._items.length > 0
            clip: true
            spacing: 4
            model: panel._items
            ScrollBar.vertical: ScrollBar {}
            delegate: sizeRow
        }

        ColumnLayout {
            visible: panel._items.length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.alignment: Qt.AlignCenter
            spacing: 4
            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "block"
                size: 36
                color: "#707070"
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "No print sizes available"
                color: "#616161"
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Check that the printer is connected and configured."
                font.pixelSize: 12
                color: "#707070"
            }
        }
    }

    Component {
        id: sizeRow
        Rectangle {
            id: row
            required property var modelData
            required property int index
            readonly property string sizeModeKey: modelData.size.pageSize + "/" + modelData.mode
            readonly property bool isSelected: panel.selectedPageSize !== ""
                                               && panel.selectedPageSize === modelData.size.pageSize
                                               && panel.selectedMode === modelData.mode
            readonly property bool isDisabled: panel.disabledKeys.indexOf(sizeModeKey) >= 0
            readonly property bool isModified: panel.modifiedSizeKeys.indexOf(sizeModeKey) >= 0
                                               || panel.modifiedSizeKeys.indexOf(panel.printerName + "/" + sizeModeKey) >= 0
            objectName: "sizeRow_" + sizeModeKey
            width: ListView.view.width - 16
            x: 8
            height: 52
            radius: 8
            color: isSelected ? Qt.rgba(Material.primaryColor.r, Material.primaryColor.g, Material.primaryColor.b, 0.12)
                              : "transparent"
            border.width: 1.5
            border.color: isSelected ? Material.primaryColor : "transparent"
            Behavior on color { ColorAnimation { duration: 200 } }
            Behavior on border.color { ColorAnimation { duration: 150 } }

            MouseArea {
                anchors.fill: parent
                onClicked: panel.sizeSelected(row.modelData.size, row.modelData.mode)
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 10
                opacity: row.isDisabled ? 0.5 : 1
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.size.displayName
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        text: row.modelData.mode === "strip" ? "Photo Strip(s)" : "Normal"
                        font.pixelSize: 12
                        color: "#616161"
                    }
                }
                Rectangle {
                    objectName: "modifiedDot"
                    visible: row.isModified
                    width: 8
                    height: 8
                    radius: 4
                    color: Material.primaryColor
                }
                // The switch: a track with a knob; its own tap area toggles without selecting.
                Item {
                    id: switchItem
                    objectName: "sizeSwitch"
                    implicitWidth: 36
                    implicitHeight: 20
                    readonly property bool value: !row.isDisabled
                    Rectangle {
                        anchors.fill: parent
                        radius: 10
                        color: switchItem.value ? Theme.accent : "#C4C7C5"
                        Behavior on color { ColorAnimation { duration: 200 } }
                        Rectangle {
                            width: 16
                            height: 16
                            radius: 8
                            y: 2
                            x: switchItem.value ? parent.width - width - 2 : 2
                            color: "white"
                            border.color: Qt.rgba(0, 0, 0, 0.12)
                            Behavior on x { NumberAnimation { duration: 200 } }
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -6
                        onClicked: panel.sizeToggled(row.modelData.size, row.modelData.mode, row.isDisabled)
                    }
                }
            }
        }
    }
}
