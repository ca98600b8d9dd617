import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The photos of one event, a page at a time: reprints of one photo or of a selection kept
// across pages, deletion, the cloud slideshow and gallery, the local folder, the event's
// size overrides and cloud auto-print rule, and in debug mode a photo's stored facts and
// its size-matching report.
Page {
    id: screen
    objectName: "viewScreen"

    required property Providers providers
    property var event: null
    signal back()

    readonly property EventsController events: providers ? providers.eventsController : null
    readonly property PelloraApiController api: providers ? providers.pelloraApiController : null
    readonly property PrintController printer: providers ? providers.printController : null
    readonly property PhotoController photoStore: providers ? providers.photoController : null
    readonly property string eventcode: event ? event.eventcode : ""
    readonly property var photos: photoStore ? photoStore.photos : null
    readonly property bool watched: api ? api.watchingEventcodes.indexOf(eventcode) >= 0 : false
    readonly property bool debugMode: printer ? printer.debugMode : false

    property int page: 0
    property int perPage: 10
    // The selected photo records, in selection order, kept across pages.
    property var selected: []

    // The address of the cloud's slideshow application (its login page).
    property string slideshowUrl: "https://slideshow.pellora.com/login?src=halvex"

    function _handlePaginationChange() {
        if (photoStore)
            photoStore.get(eventcode, perPage, page)
    }
    function _selectPhoto(photo) { selected = EventViewRules.toggleSelected(selected, photo) }
    function _deselectPage() { selected = EventViewRules.deselectPhotos(selected, photos || []) }
    function _deselectAll() { selected = [] }
    function _selectPage() { selected = (photos || []).slice() }
    function _isSelected(photo) { return EventViewRules.isSelected(selected, photo) }

    // Prints the photo records with the event's size overrides; answers a Promise.
    function _print(list, copies) {
        return Promise.resolve(events.getSizeOverrides(eventcode)).then(function(overrides) {
            return Promise.resolve(reprint.print(list, copies, overrides || {}))
        })
    }

    // The last reprint's way to the printer, shown beside the selection.
    ReprintStatus { id: reprint; printController: screen.printer; database: screen.providers ? screen.providers.database : null }

    function _printSelection() {
        const list = selected.slice()
        copiesDialog.showCopiesDialog().then(function(copies) {
            if (copies === null)
                return
            screen._print(list, copies).then(function() {
                screen.selected = []
            }, function(error) { Notices.showSnackBar("Print failed: " + error, true, 4000) })
        })
    }
    function _printOne(photo) {
        copiesDialog.showCopiesDialog().then(function(copies) {
            if (copies === null)
                return
            screen._print([photo], copies).catch(function(error) { Notices.showSnackBar("Print failed: " + error, true, 4000) })
        })
    }
    function _deleteSelection() {
        const list = selected.slice()
        DialogHost.ask(deleteQuestion, screen).then(function(yes) {
            if (!yes)
                return
            for (let i = 0; i < list.length; ++i)
                photoStore.deletePhoto(list[i])
            screen.selected = []
        })
    }
    function _deleteOne(photo) {
        DialogHost.ask(deleteQuestion, screen).then(function(yes) { if (yes) photoStore.deletePhoto(photo) })
    }
    function _refresh() {
        refreshing.open()
        events.eventSetQueryTimestamp(eventcode, Date.now() - 1800 * 1000, false)
    }
    function _openUrl(url, failure) {
        if (!DesktopOpener.openUrl(url))
            Notices.showSnackBar(failure, false, 4000)
    }

    Component.onCompleted: _handlePaginationChange()

    Component { id: deleteQuestion; ConfirmDeleteDialog {} }
    CopiesDialog { id: copiesDialog }
    SizeOverrideDialog { id: overrideDialog; events: screen.events; photoStore: screen.photoStore }
    CloudAutoprintDialog { id: autoprintDialog; events: screen.events }
    PhotoInfoDialog { id: photoInfo }
    DebugPrintInfoDialog { id: debugInfo; events: screen.events; printer: screen.printer; photoStore: screen.photoStore }
    Dialog {
        id: refreshing
        objectName: "refreshingDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Refreshing"
        Label { width: Math.min(360, screen.width - 96); wrapMode: Text.Wrap; text: "Please allow us a moment to grab new photos, if there is any..." }
        footer: DialogButtonBox { Button { text: "Continue"; flat: true; onClicked: refreshing.close() } }
    }

    header: PelloraAppBar {
        providers: screen.providers
        showBack: true
        title: screen.event ? (screen.event.name || screen.eventcode) : ""
        onBackRequested: screen.back()
    }

    Flickable {
        id: flick
        objectName: "viewFlick"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 32, 1400)
            x: (flick.width - width) / 2
            y: 16
            spacing: 8

            EventHeader { Layout.fillWidth: true; event: screen.event }

            Pane {
                Layout.fillWidth: true
                Material.elevation: 1
                ColumnLayout {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 0
                    Label {
                        objectName: "photoCount"
                        Layout.alignment: Qt.AlignHCenter
                        text: screen.event ? String(screen.event.photos || 0) : "0"
                        font.pixelSize: 40
                        font.bold: true
                        color: Material.accentColor
                    }
                    Label { Layout.alignment: Qt.AlignHCenter; text: "PHOTOS"; color: "#616161" }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: [
                        { name: "SLIDESHOW", id: "slideshow" },
                        { name: "GALLERY", id: "gallery" },
                        { name: "OPEN FOLDER", id: "folder" }
                    ]
                    Button {
                        required property var modelData
                        objectName: modelData.id + "Button"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.minimumHeight: 42
                        text: modelData.name
                        Material.background: Theme.accent
                        Material.foreground: "white"
                        onClicked: {
                            if (modelData.id === "slideshow")
                                screen._openUrl(screen.slideshowUrl, "Could not open slideshow")
                            else if (modelData.id === "gallery")
                                screen._openUrl((screen.api ? screen.api.apiUrl : "") + "/events/" + screen.eventcode + "/gallery",
                                                "Could not open gallery")
                            else
                                DesktopOpener.openFolder(screen.events ? screen.events.eventFolderPath(screen.eventcode) : "")
                        }
                    }
                }
            }

            Pane {
                Layout.fillWidth: true
                Material.elevation: 1
                padding: 4
                Flow {
                    width: parent.width
                    spacing: 2
                    IconButton {
                        objectName: "refreshButton"
                        visible: screen.watched
                        iconName: "refresh"
                        iconSize: 18
                        ToolTip.visible: hovered; ToolTip.text: "Refresh"
                        onClicked: screen._refresh()
                    }
                    IconButton {
                        objectName: "sizeOverridesButton"
                        iconName: "sizes"
                        iconSize: 18
                        ToolTip.visible: hovered; ToolTip.text: "Size Overrides"
                        onClicked: overrideDialog.showSizeOverrideDialog(screen.eventcode)
                    }
                    ToolButton {
                        objectName: "autoprintButton"
                        visible: screen.watched
                        text: "A"
                        font.pixelSize: 16
                        font.bold: true
                        ToolTip.visible: hovered; ToolTip.text: "Cloud Auto-Print Types"
                        onClicked: autoprintDialog.showCloudAutoprintDialog(screen.eventcode)
                    }
                    Item { width: Math.max(0, parent.width - toolsRight.implicitWidth - 3 * 48 - 8); height: 1 }
                    Row {
                        id: toolsRight
                        spacing: 2
                        IconText {
                            objectName: "reprintStatus"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: reprint.state !== ""
                            readonly property var look: ({
                                queued: ["schedule", "Queued", Theme.grey],
                                printing: ["print", "Printing", Theme.accent],
                                printed: ["checkCircle", "Printed", Theme.green],
                                failed: ["error", "Failed", Theme.error]
                            })[reprint.state] || ["", "", Theme.grey]
                            iconName: look[0]
                            // A failure says why (the whole reason in the tooltip).
                            text: look[1] + (reprint.photoCount > 1 ? " (" + reprint.photoCount + ")" : "")
                                  + (reprint.state === "failed" && reprint.error !== "" ? ": " + reprint.error : "")
                            width: Math.min(implicitWidth, Math.max(160, screen.width * 0.3))
                            color: look[2]
                            HoverHandler { id: reprintHover }
                            ToolTip.visible: reprintHover.hovered && reprint.error !== ""
                            ToolTip.text: reprint.error
                        }
                        Item { width: 12; height: 1; visible: reprint.state !== "" }
                        Label {
                            objectName: "selectedCount"
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Selected (" + screen.selected.length + ")"
                            rightPadding: 8
                        }
                        IconButton {
                            objectName: "deleteSelected"
                            iconName: "delete"
                            enabled: screen.selected.length > 0
                            ToolTip.visible: hovered; ToolTip.text: "Delete"
                            onClicked: screen._deleteSelection()
                        }
                        ToolButton {
                            objectName: "printSelected"
                            text: "PRINT"
                            enabled: screen.selected.length > 0
                            ToolTip.visible: hovered; ToolTip.text: "Print"
                            onClicked: screen._printSelection()
                        }
                        Button { objectName: "selectPage"; text: "SELECT PAGE"; flat: true; onClicked: screen._selectPage() }
                        Button { objectName: "deselectPage"; text: "DESELECT PAGE"; flat: true; onClicked: screen._deselectPage() }
                        Button { objectName: "deselectAll"; text: "DESELECT ALL"; flat: true; onClicked: screen._deselectAll() }
                    }
                }
            }

            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: screen.photos === null || screen.photos === undefined
                running: visible
            }

            PhotoGrid {
                id: grid
                Layout.fillWidth: true
                viewport: flick
                visible: !!screen.photos
                photos: screen.photos || []
                selected: screen.selected
                debugMode: screen.debugMode
                onToggled: function(photo) { screen._selectPhoto(photo) }
                onPrintClicked: function(photo) { screen._printOne(photo) }
                onDeleteClicked: function(photo) { screen._deleteOne(photo) }
                onInfoClicked: function(photo) { photoInfo.showPhotoInfo(photo) }
                onDebugClicked: function(photo) {
                    debugInfo.showDebugPrintInfo(photo).catch(function(error) {
                        Notices.showSnackBar("Error getting debug info: " + error, true, 4000)
                    })
                }
            }

            PaginationBar {
                Layout.fillWidth: true
                total: screen.event ? (screen.event.photos || 0) : 0
                page: screen.page
                perPage: screen.perPage
                onMoved: function(newPage, newPerPage) {
                    screen.page = newPage
                    screen.perPage = newPerPage
                    screen._handlePaginationChange()
                }
            }
        }
    }
}
