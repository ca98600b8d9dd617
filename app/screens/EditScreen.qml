import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Dialogs
import Halvex

// The settings of one event: its copy folder, its print-size overrides and its external
// photo source. Every value is read from and written through the controllers.
Page {
    id: screen
    objectName: "editScreen"

    required property Providers providers
    property var event: null
    signal back()

    readonly property EventsController events: providers ? providers.eventsController : null
    readonly property string eventcode: event ? event.eventcode : ""
    property var mirrorPath: null
    property int overrideCount: 0

    function _reload() {
        if (!events || eventcode === "")
            return
        Promise.resolve(events.getMirrorPath(eventcode)).then(function(path) { screen.mirrorPath = path || null })
        Promise.resolve(events.getSizeOverrides(eventcode)).then(function(map) {
            screen.overrideCount = Object.keys(map || {}).length
        })
    }

    // A closed picker keeps the copy folder that is set.
    function _chooseFolder() { folderPicker.open() }

    Component.onCompleted: _reload()
    onEventcodeChanged: _reload()

    SizeOverrideDialog { id: overrideDialog; events: screen.events; photoStore: screen.providers ? screen.providers.photoController : null }

    FolderDialog {
        id: folderPicker
        objectName: "folderPicker"
        title: "Copy Folder"
        onAccepted: {
            const url = String(selectedFolder)
            const path = url.startsWith("file://") ? decodeURIComponent(url.substring(7)) : url
            if (path === "")
                return
            Promise.resolve(screen.events.setMirrorPath(screen.eventcode, path)).then(function() { screen._reload() })
        }
    }

    header: PelloraAppBar {
        providers: screen.providers
        showBack: true
        title: screen.event ? (screen.event.name || screen.eventcode) : ""
        onBackRequested: screen.back()
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(600, flick.width - 32)
            x: (flick.width - width) / 2
            y: 16
            spacing: 8

            EventHeader { Layout.fillWidth: true; event: screen.event }

            Pane {
                Layout.fillWidth: true
                Material.elevation: 1
                padding: 0
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 12
                        spacing: 12
                        Label { text: "\uD83D\uDCC1"; font.pixelSize: 22; visible: false }
                        Icon { name: "folder"; size: 22; color: "#616161" }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { text: "Copy Folder"; font.pixelSize: 15 }
                            Label {
                                objectName: "mirrorPathText"
                                Layout.fillWidth: true
                                text: screen.mirrorPath ? screen.mirrorPath : "None selected"
                                font.italic: !screen.mirrorPath
                                color: screen.mirrorPath ? "#424242" : "#707070"
                                elide: Text.ElideMiddle
                                maximumLineCount: 1
                            }
                        }
                        IconButton {
                            objectName: "clearFolder"
                            visible: !!screen.mirrorPath
                            iconName: "close"
                            ToolTip.visible: hovered
                            ToolTip.text: "Remove copy folder"
                            onClicked: Promise.resolve(screen.events.setMirrorPath(screen.eventcode, "")).then(function() { screen._reload() })
                        }
                        Button { objectName: "chooseFolder"; text: "Choose"; Material.background: "white"; onClicked: screen._chooseFolder() }
                    }
                    MenuSeparator { Layout.fillWidth: true }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 12
                        spacing: 12
                        Icon { name: "sizes"; size: 22; color: "#616161" }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { text: "Print Size Overrides"; font.pixelSize: 15 }
                            Label {
                                objectName: "overrideCountText"
                                text: screen.overrideCount === 0 ? "None configured" : screen.overrideCount + " override(s)"
                                font.italic: screen.overrideCount === 0
                                color: screen.overrideCount === 0 ? "#707070" : "#424242"
                            }
                        }
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "configureOverrides"
                            text: "Configure"
                            Material.background: "white"
                            onClicked: overrideDialog.showSizeOverrideDialog(screen.eventcode).then(function() { screen._reload() })
                        }
                    }
                }
            }

            ExternalSourceCard {
                Layout.fillWidth: true
                events: screen.events
                eventcode: screen.eventcode
                onMessage: function(text) { Notices.showSnackBar(text, false, 4000) }
            }
        }
    }
}
