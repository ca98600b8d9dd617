import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// One row of the events table (or its header): name, code, photo count, the age of the
// newest photo and the "Manage" controls. "Manage" is three times as wide as each other column.
Item {
    id: row

    property bool header: false
    property var event: ({})
    property bool signedIn: false
    property bool watched: false
    signal viewClicked()
    signal settingsClicked()
    signal syncClicked()
    signal deleteClicked()

    readonly property real unit: width / 7
    // Wide tables space their columns out; the padding is a side's, so the text keeps its lines.
    readonly property real cellPadding: width > 900 ? 24 : 8

    function cellText(column) {
        if (header)
            return ["Event Name", "Event Code", "Images", "Last Photo"][column]
        const e = event || {}
        return [e.name || "", e.eventcode || "", String(e.photos || 0), EventViewRules.lastPhotoText(e.lastPhoto || 0)][column]
    }
    implicitHeight: Math.max(48, cells.implicitHeight) + 1

    RowLayout {
        id: cells
        width: parent.width
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        Label {
            objectName: "cell0"
            Layout.preferredWidth: row.unit
            Layout.maximumWidth: row.unit
            leftPadding: row.cellPadding
            rightPadding: row.cellPadding
            topPadding: 8
            bottomPadding: 8
            font.bold: row.header
            text: row.cellText(0)
            elide: Text.ElideRight
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
        Label {
            objectName: "cell1"
            Layout.preferredWidth: row.unit
            Layout.maximumWidth: row.unit
            leftPadding: row.cellPadding
            rightPadding: row.cellPadding
            topPadding: 8
            bottomPadding: 8
            font.bold: row.header
            text: row.cellText(1)
            elide: Text.ElideRight
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
        Label {
            objectName: "cell2"
            Layout.preferredWidth: row.unit
            Layout.maximumWidth: row.unit
            leftPadding: row.cellPadding
            rightPadding: row.cellPadding
            topPadding: 8
            bottomPadding: 8
            font.bold: row.header
            text: row.cellText(2)
            elide: Text.ElideRight
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
        Label {
            objectName: "cell3"
            Layout.preferredWidth: row.unit
            Layout.maximumWidth: row.unit
            leftPadding: row.cellPadding
            rightPadding: row.cellPadding
            topPadding: 8
            bottomPadding: 8
            font.bold: row.header
            text: row.cellText(3)
            elide: Text.ElideRight
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
        Item {
            Layout.preferredWidth: row.unit * 3
            implicitHeight: row.header ? headerLabel.implicitHeight : manage.implicitHeight + 8
            Label {
                id: headerLabel
                visible: row.header
                anchors.centerIn: parent
                text: "Manage"
                font.bold: true
                padding: 8
            }
            Flow {
                id: manage
                visible: !row.header
                width: parent.width - 8
                anchors.centerIn: parent
                spacing: 4
                IconTextButton {
                    objectName: "viewButton"
                    iconName: "eye"; text: "View"
                    flat: true
                    onClicked: row.viewClicked()
                }
                IconTextButton {
                    objectName: "settingsButton"
                    iconName: "settings"; text: "Settings"
                    flat: true
                    onClicked: row.settingsClicked()
                }
                IconTextButton {
                    objectName: "syncButton"
                    iconName: row.signedIn && row.watched ? "cloud" : "cloudOff"
                    text: "Cloud Sync"
                    flat: true
                    enabled: row.signedIn
                    Material.foreground: !row.signedIn ? undefined : (row.watched ? "#2E7D32" : "#C62828")
                    ToolTip.visible: hovered
                    ToolTip.text: !row.signedIn ? "Login to use Cloud Sync features"
                                                : (row.watched ? "Cloud Sync is enabled" : "Cloud Sync is disabled")
                    onClicked: row.syncClicked()
                    // A disabled button shows no tooltip on its own.
                    HoverHandler { id: syncHover; enabled: !row.signedIn }
                    ToolTip { visible: syncHover.hovered; text: "Login to use Cloud Sync features" }
                }
                IconTextButton {
                    objectName: "deleteButton"
                    iconName: "delete"; text: "Delete"
                    flat: true
                    ToolTip.visible: hovered
                    ToolTip.text: "Delete"
                    onClicked: row.deleteClicked()
                }
            }
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: "#E0E0E0"
    }
}
