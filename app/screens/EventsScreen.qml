import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The EVENTS tab: the table of the events stored here, a page at a time, with each event's
// actions, and "Add Event" while signed in. The photo view and the settings of an event open
// as full pages above the tabs, with the app bar.
Item {
    id: screen
    objectName: "eventsScreen"

    required property Providers providers
    readonly property EventsController events: providers ? providers.eventsController : null
    readonly property PelloraApiController api: providers ? providers.pelloraApiController : null
    readonly property PhotoController photoStore: providers ? providers.photoController : null
    // The root view's tab bar, for the link to SETTINGS (set by the shell).
    property var tabBar: null

    property int page: 0
    property int perPage: 10

    readonly property var eventList: events ? events.events : null
    readonly property bool signedIn: api ? api.isAuthenticated : false
    readonly property var watching: api ? api.watchingEventcodes : []

    signal settingsLinkActivated()

    function _handlePaginationChange() {
        if (events)
            events.get(perPage, page)
    }

    // The event at a row position of the current page (pushed screens follow it).
    function eventAt(index) {
        return eventList && index < eventList.length ? eventList[index] : null
    }

    function _openView(index) {
        const event = eventAt(index)
        if (!event)
            return
        if (photoStore)
            photoStore.get(event.eventcode, 10, 0)
        Navigation.push(viewScreen, { rowIndex: index })
    }
    function _openSettings(index) {
        if (eventAt(index))
            Navigation.push(editScreen, { rowIndex: index })
    }

    function _delete(eventcode) {
        DialogHost.ask(deleteQuestion, screen).then(function(yes) {
            if (!yes)
                return
            events.deleteEvent(eventcode).then(function() {
                if (photoStore)
                    photoStore.clearCachedFileIds(eventcode)
            }, function() {})
        })
    }

    function _storeStartTime(code, answer) {
        if (answer.startMs === null || answer.startMs === undefined)
            return Promise.resolve()
        return Promise.resolve(events.eventSetQueryTimestamp(code, answer.startMs, false))
    }

    function _toggleSync(eventcode) {
        if (watching.indexOf(eventcode) >= 0) {
            api.toggleWatchingEvent(eventcode)
            return
        }
        syncOptions.ask().then(function(answer) {
            if (answer.cancelled || !screen.visible)
                return
            return screen._storeStartTime(eventcode, answer).then(function() {
                api.toggleWatchingEvent(eventcode)
            })
        }).catch(function(error) { Notices.showSnackBar("Sync failed: " + error) })
    }

    function _addEvent() {
        let code = null
        searchDialog.ask().then(function(chosen) {
            code = chosen
            if (!code)
                return null
            return Promise.resolve(events.eventHasQueryTimestamp(code)).then(function(has) {
                if (has)
                    return { cancelled: false, startMs: null }
                return syncOptions.ask()
            })
        }).then(function(answer) {
            if (!code || !answer || answer.cancelled || !screen.visible)
                return
            return screen._storeStartTime(code, answer).then(function() {
                if (!screen.visible)
                    return
                api.toggleWatchingEvent(code)
                return Promise.resolve(events.ensureFromCloud(code))
            })
        }).catch(function(error) { Notices.showSnackBar("Failed to add event: " + error) })
    }

    Component.onCompleted: if (events) events.get(10)

    Component { id: deleteQuestion; ConfirmDeleteDialog {} }
    SyncOptionsDialog { id: syncOptions }
    SearchEventsDialog { id: searchDialog; api: screen.api }

    Component {
        id: viewScreen
        ViewScreen {
            property int rowIndex: 0
            providers: screen.providers
            event: screen.eventAt(rowIndex)
            onBack: Navigation.pop()
        }
    }
    Component {
        id: editScreen
        EditScreen {
            property int rowIndex: 0
            providers: screen.providers
            event: screen.eventAt(rowIndex)
            onBack: Navigation.pop()
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(flick.width * 0.9166667, flick.width - 16)
            x: (flick.width - width) / 2
            y: 16
            spacing: 8

            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                visible: screen.eventList === null || screen.eventList === undefined
                running: visible
            }

            Pane {
                Layout.fillWidth: true
                visible: !!screen.eventList
                Material.elevation: 1
                padding: 0

                ColumnLayout {
                    width: parent.width
                    spacing: 0

                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 8
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "addEvent"
                            visible: screen.signedIn
                            text: "+ Add Event"
                            flat: true
                            ToolTip.visible: hovered
                            ToolTip.text: "Sync Event from Cloud"
                            onClicked: screen._addEvent()
                        }
                    }

                    EventsTableRow {
                        Layout.fillWidth: true
                        header: true
                    }
                    Repeater {
                        model: screen.eventList || []
                        delegate: EventsTableRow {
                            required property var modelData
                            required property int index
                            objectName: "eventRow_" + modelData.eventcode
                            Layout.fillWidth: true
                            event: modelData
                            signedIn: screen.signedIn
                            watched: screen.watching.indexOf(modelData.eventcode) >= 0
                            onViewClicked: screen._openView(index)
                            onSettingsClicked: screen._openSettings(index)
                            onSyncClicked: screen._toggleSync(modelData.eventcode)
                            onDeleteClicked: screen._delete(modelData.eventcode)
                        }
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: 16
                visible: !!screen.eventList && screen.eventList.length === 0
                Label {
                    objectName: "emptyEventsText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Events will appear here once the first photo is taken via the Pellora Live app."
                }
                Label {
                    objectName: "settingsLink"
                    Layout.alignment: Qt.AlignHCenter
                    textFormat: Text.StyledText
                    text: "First time? <a href=\"settings\">Configure your printer and device in Settings</a>"
                    onLinkActivated: {
                        if (screen.tabBar)
                            screen.tabBar.currentIndex = 1
                        screen.settingsLinkActivated()
                    }
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                }
            }

            PaginationBar {
                Layout.fillWidth: true
                visible: !!screen.eventList
                total: screen.events ? screen.events.count : 0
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
