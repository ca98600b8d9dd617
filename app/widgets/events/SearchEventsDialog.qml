import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Add Event": the events of the signed-in cloud account, current, past or found by a typed
// search. ask() answers a Promise of the chosen event code, or null.
Popup {
    id: dialog
    objectName: "searchEventsDialog"

    property PelloraApiController api: null
    // The debounced search text and the list kind; each change loads again.
    property string query: ""
    property string type: "current"
    property string loadState: "loading"   // loading, failed, loaded
    property var events: []
    property string error: ""
    property var _resolve: null
    property var _operation: null

    function ask() {
        query = ""
        type = "current"
        field.text = ""
        tabs.currentIndex = 0
        debounce.stop()
        open()
        load()
        return new Promise(function(resolve) { dialog._resolve = resolve })
    }
    function _answer(value) {
        const resolve = _resolve
        _resolve = null
        close()
        if (resolve)
            resolve(value)
    }
    function load() {
        if (!api)
            return
        loadState = "loading"
        events = []
        const op = api.searchEvents(query, type)
        _operation = op
        op.finished.connect(function(ok, errorText, value) {
            if (dialog._operation !== op || !dialog.visible)
                return
            if (ok) {
                dialog.events = value || []
                dialog.loadState = "loaded"
            } else {
                dialog.error = EventViewRules.searchErrorMessage(errorText)
                dialog.loadState = "failed"
            }
        })
    }

    onQueryChanged: if (visible) load()
    onTypeChanged: if (visible) load()
    // A search typed just before closing does not run afterwards.
    onClosed: { debounce.stop(); _operation = null; if (_resolve) _answer(null) }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(500, (parent ? parent.width : 500) - 32)
    height: Math.min(600, (parent ? parent.height : 600) - 32)
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 0
    background: Rectangle { radius: 16; color: "white"; clip: true }

    Timer {
        id: debounce
        interval: 500
        property string pending: ""
        onTriggered: dialog.query = pending
    }

    contentItem: ColumnLayout {
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 64
            radius: 16
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Material.primary }
                GradientStop { position: 1; color: Qt.darker(Material.primary, 1.25) }
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 8
                Label { text: "\uD83D\uDCC5"; color: "white"; font.pixelSize: 20; visible: false }
                Label { text: "Add Event"; color: "white"; font.pixelSize: 20; font.weight: Font.DemiBold; Layout.fillWidth: true }
                IconButton {
                    objectName: "searchClose"
                    iconName: "close"
                    Material.foreground: "white"
                    onClicked: dialog._answer(null)
                }
            }
        }

        TextField {
            id: field
            objectName: "searchField"
            Layout.fillWidth: true
            Layout.margins: 16
            placeholderText: "Search events by name or code..."
            leftPadding: 36
            rightPadding: clear.visible ? 40 : 12
            background: Rectangle { radius: 8; color: "#F2F2F2" }
            onTextEdited: { debounce.pending = text; debounce.restart() }
            Icon { name: "search"; size: 20; color: "#616161"; anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter }
            ToolButton {
                id: clear
                objectName: "searchClear"
                visible: dialog.query !== ""
                text: "\u2715"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                onClicked: { debounce.stop(); field.text = ""; dialog.query = "" }
            }
        }

        Label {
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.fillWidth: true
            visible: dialog.query !== ""
            text: "Search results for \"" + dialog.query + "\""
            leftPadding: 22
            Icon { name: "search"; size: 18; color: parent.color; anchors.verticalCenter: parent.verticalCenter }
            color: "#616161"
            font.italic: true
            elide: Text.ElideRight
        }
        TabBar {
            id: tabs
            objectName: "searchTabs"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: dialog.query === ""
            onCurrentIndexChanged: dialog.type = currentIndex === 1 ? "past" : "current"
            TabButton { text: "Current Events" }
            TabButton { objectName: "pastTab"; text: "Past Events" }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator { anchors.centerIn: parent; running: dialog.loadState === "loading"; visible: running }

            ColumnLayout {
                anchors.centerIn: parent
                width: parent.width - 48
                visible: dialog.loadState === "failed"
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: errorLabel.implicitHeight + 24
                    radius: 8
                    color: "#FFEBEE"
                    Label {
                        id: errorLabel
                        objectName: "searchError"
                        anchors.fill: parent
                        anchors.margins: 12
                        text: dialog.error
                        leftPadding: 24
                        Icon { name: "warning"; size: 18; color: "#C62828"; y: errorLabel.topPadding }
                        color: "#C62828"
                        wrapMode: Text.Wrap
                    }
                }
                IconTextButton { objectName: "searchRetry"; Layout.alignment: Qt.AlignHCenter; iconName: "refresh"; text: "Retry"; onClicked: dialog.load() }
            }

            ColumnLayout {
                anchors.centerIn: parent
                width: parent.width - 48
                visible: dialog.loadState === "loaded" && dialog.events.length === 0
                Icon { Layout.alignment: Qt.AlignHCenter; name: "search"; size: 56; color: "#BDBDBD" }
                Label {
                    objectName: "searchEmptyTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: dialog.query !== "" ? "No events found for \"" + dialog.query + "\"" : "No " + dialog.type + " events found"
                    color: "#616161"
                    font.pixelSize: 16
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: dialog.query !== "" ? "Try a different search term" : "Try searching or check past events"
                    color: "#707070"
                }
            }

            ListView {
                id: list
                objectName: "searchResults"
                anchors.fill: parent
                anchors.margins: 16
                visible: dialog.loadState === "loaded" && dialog.events.length > 0
                clip: true
                spacing: 8
                model: dialog.events
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "searchResult_" + modelData.eventcode
                    width: ListView.view.width
                    height: 64
                    onClicked: dialog._answer(modelData.eventcode)
                    background: Rectangle { radius: 10; border.color: "#E0E0E0"; color: parent.down ? "#FFF3E0" : "white" }
                    contentItem: RowLayout {
                        spacing: 12
                        Rectangle {
                            implicitWidth: 40; implicitHeight: 40; radius: 8
                            color: Qt.lighter(Material.primary, 1.8)
                            Icon { anchors.centerIn: parent; name: "star"; color: Material.primary; size: 18 }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { Layout.fillWidth: true; text: modelData.name; elide: Text.ElideRight; font.pixelSize: 15 }
                            Rectangle {
                                implicitWidth: code.implicitWidth + 10; implicitHeight: code.implicitHeight + 4
                                radius: 4; color: "#EEEEEE"
                                Label { id: code; anchors.centerIn: parent; text: modelData.eventcode; font.family: "monospace"; font.pixelSize: 11; color: "#616161" }
                            }
                        }
                        Rectangle {
                            implicitWidth: 28; implicitHeight: 28; radius: 6; color: Material.primary
                            Label { anchors.centerIn: parent; text: "+"; color: "white"; font.pixelSize: 18; font.bold: true }
                        }
                    }
                }
            }
        }
    }
}
