import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The settings card that starts kiosk mode and sets how the kiosk behaves. Place it on the
// settings page with the provider scope's object and the page's StackView:
//   KioskSettingsCard { providers: root.providers; stackView: root.StackView.view }
Pane {
    id: card
    objectName: "kioskSettingsCard"

    property Providers providers
    Material.elevation: 1
    // The navigation the kiosk screen is pushed on.
    property StackView stackView: null
    property bool expanded: false
    // The file picker (tests put a fake of PlatformFilePicker's interface here).
    property var filePicker: defaultFilePicker
    readonly property PrintController controller: providers ? providers.printController : null
    readonly property var events: providers && providers.eventsController ? providers.eventsController.events : null

    // Emitted with the kiosk screen pushed (or, without a StackView, for the host to show).
    signal kioskLaunched(var screen)

    readonly property var intervalChoices: [3, 5, 8, 10, 15]
    readonly property var timeoutChoices: [15, 30, 45, 60, 90]

    // Why the last launch did not start the kiosk; "" when it did.
    property string launchRefusal: ""

    function _launchKiosk() {
        if (!controller)
            return
        // A kiosk whose exit PIN cannot be checked could never be left: it does not start.
        controller.prepareKioskLaunch().then(function(refusal) {
            card.launchRefusal = refusal || ""
            if (card.launchRefusal !== "")
                return
            windowControl.setFullScreen(true).then(function() { card._pushKiosk() }, function() { card._pushKiosk() })
        }, function(error) { card.launchRefusal = String(error) })
    }

    function _pushKiosk() {
        if (!card.visible && !card.stackView)
            return
        if (stackView) {
            const screen = stackView.push(kioskScreen, { providers: card.providers })
            kioskLaunched(screen)
        } else {
            kioskLaunched(null)
        }
    }

    // The subtitle of the "Event" row.
    function eventSubtitle() {
        const code = controller ? controller.kioskSelectedEventcode : ""
        if (!code)
            return "None selected"
        const list = events || []
        for (let i = 0; i < list.length; ++i)
            if (list[i].eventcode === code)
                return list[i].name
        return code
    }

    WindowControl { id: windowControl; window: card.Window.window }
    LocalFiles { id: localFiles }

    Component {
        id: kioskScreen
        KioskScreen {}
    }

    contentItem: ColumnLayout {
        spacing: 0

        // The tile: a tap opens or closes the rows; the button launches the kiosk.
        ItemDelegate {
            objectName: "kioskTile"
            Layout.fillWidth: true
            onClicked: card.expanded = !card.expanded
            contentItem: RowLayout {
                spacing: 12
                Icon { name: "tv"; size: 22; color: Theme.accent }
                Label { text: "Kiosk Mode"; font.weight: Font.DemiBold; font.pixelSize: 16 }
                Label {
                    text: "BETA"
                    font.bold: true
                    font.pixelSize: 11
                    leftPadding: 6; rightPadding: 6; topPadding: 2; bottomPadding: 2
                    background: Rectangle { radius: 4; color: Qt.lighter(Material.primary, 1.8) }
                }
                Item { Layout.fillWidth: true }
                IconTextButton {
                    objectName: "launchKiosk"
                    iconName: "fullscreen"; text: "Launch Kiosk"
                    highlighted: true
                    onClicked: card._launchKiosk()
                }
            }
        }
        Label {
            objectName: "kioskLaunchRefusal"
            visible: card.launchRefusal !== ""
            text: card.launchRefusal
            color: Material.color(Material.Red)
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            leftPadding: 16; rightPadding: 16
        }

        ColumnLayout {
            visible: card.expanded
            Layout.fillWidth: true
            spacing: 4

            component SettingRow: RowLayout {
                property string title
                property string subtitle
                default property alias controls: controlsRow.data
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    // Filling the row, so that a row without a subtitle still puts its control at the end.
                    Label { text: title; font.pixelSize: 15; Layout.fillWidth: true }
                    Label {
                        visible: subtitle.length > 0
                        Layout.fillWidth: true
                        text: subtitle
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        opacity: 0.7
                    }
                }
                RowLayout { id: controlsRow; spacing: 8 }
            }

            SettingRow {
                title: "Photo Source"
                ComboBox {
                    objectName: "kioskPhotoSource"
                    implicitWidth: 200
                    textRole: "text"
                    valueRole: "value"
                    model: [{ text: "All Events", value: "allEvents" }, { text: "Selected Event", value: "selectedEvent" }]
                    currentIndex: card.controller && card.controller.kioskPhotoSource === "selectedEvent" ? 1 : 0
                    onActivated: if (currentValue) card.controller.kioskPhotoSource = currentValue
                }
            }
            SettingRow {
                objectName: "kioskEventRow"
                visible: card.controller && card.controller.kioskPhotoSource === "selectedEvent"
                title: "Event"
                subtitle: card.eventSubtitle()
                OutlinedButton {
                    objectName: "kioskChooseEvent"
                    text: "Choose"
                    onClicked: card._showKioskEventPicker(card.events || [])
                }
            }
            SettingRow {
                title: "Idle Video"
                subtitle: card.controller && card.controller.kioskIdleVideoPath
                          ? localFiles.fileName(card.controller.kioskIdleVideoPath) : "No video selected"
                IconButton {
                    objectName: "kioskClearVideo"
                    visible: card.controller && card.controller.kioskIdleVideoPath.length > 0
                    iconName: "close"
                    onClicked: card.controller.kioskIdleVideoPath = ""
                }
                OutlinedButton {
                    objectName: "kioskChooseVideo"
                    text: "Choose"
                    onClicked: card._chooseVideo()
                }
            }
            SettingRow {
                title: "Exit PIN"
                subtitle: (card.controller ? card.controller.kioskPinLength : 0) + " digits configured"
                OutlinedButton {
                    objectName: "kioskChangePin"
                    text: "Change"
                    onClicked: pinChangeDialog.ask()
                }
            }
            SettingRow {
                title: "Enable Slideshow"
                subtitle: card.controller && card.controller.kioskSlideshowEnabled
                          ? "Photos cycle with Ken Burns effect" : "Shows photo grid directly"
                Switch {
                    objectName: "kioskSlideshowSwitch"
                    checked: card.controller ? card.controller.kioskSlideshowEnabled : true
                    onToggled: card.controller.kioskSlideshowEnabled = checked
                }
            }
            SettingRow {
                visible: card.controller && card.controller.kioskSlideshowEnabled
                title: "Slideshow Interval"
                ComboBox {
                    objectName: "kioskInterval"
                    model: card.intervalChoices.map(function(s) { return s + "s" })
                    currentIndex: card.controller ? card.intervalChoices.indexOf(card.controller.kioskSlideshowInterval) : -1
                    onActivated: function(index) { if (index >= 0) card.controller.kioskSlideshowInterval = card.intervalChoices[index] }
                }
            }
            SettingRow {
                visible: card.controller && card.controller.kioskSlideshowEnabled
                title: "Inactivity Timeout"
                ComboBox {
                    objectName: "kioskTimeout"
                    model: card.timeoutChoices.map(function(s) { return s + "s" })
                    currentIndex: card.controller ? card.timeoutChoices.indexOf(card.controller.kioskInactivityTimeout) : -1
                    onActivated: function(index) { if (index >= 0) card.controller.kioskInactivityTimeout = card.timeoutChoices[index] }
                }
            }
            Item { Layout.preferredHeight: 16 }
        }
    }

    function _showKioskEventPicker(list) {
        eventPicker.eventList = list
        eventPicker.open()
    }

    function _chooseVideo() {
        filePicker.openFile("Choose Idle Video",
                            ["Video files (*.avi *.flv *.mkv *.mov *.mp4 *.m4v *.mpeg *.webm *.wmv)"])
            .then(function(url) {
                // Only an existing local file is taken; a cancelled picker keeps the video set.
                const path = url ? localFiles.existingFilePath(url) : ""
                if (path && card.controller)
                    card.controller.kioskIdleVideoPath = path
            })
    }

    PlatformFilePicker { id: defaultFilePicker }

    Dialog {
        id: eventPicker
        objectName: "kioskEventPicker"
        title: "Select Event"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        property var eventList: []
        // A set width: sized from its content, the list and the button box loop in Material.
        width: 440
        standardButtons: Dialog.Cancel
        contentItem: ListView {
            implicitHeight: Math.min(contentHeight, 480)
            clip: true
            model: eventPicker.eventList
            delegate: ItemDelegate {
                required property var modelData
                width: ListView.view.width
                contentItem: ColumnLayout {
                    spacing: 0
                    Label { text: modelData.name || "" }
                    Label { text: modelData.eventcode || ""; opacity: 0.7 }
                }
                onClicked: {
                    card.controller.kioskSelectedEventcode = modelData.eventcode
                    eventPicker.close()
                }
            }
        }
    }

    Dialog {
        id: pinChangeDialog
        objectName: "kioskPinChangeDialog"
        title: "Change Exit PIN"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        function ask() { pinField.text = ""; open(); pinField.forceActiveFocus() }
        // Digits alone (after trimming) are stored; anything else keeps the dialog open.
        function save() {
            const pin = pinField.text.trim()
            if (!/^[0-9]+$/.test(pin))
                return
            if (card.controller.setKioskPin(pin)) {
                pinField.text = ""
                close()
            }
        }
        contentItem: ColumnLayout {
          Label { text: "PIN" }
          TextField {
            id: pinField
            objectName: "kioskPinField"
            implicitWidth: 280
            placeholderText: "Enter numeric PIN"
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            inputMethodHints: Qt.ImhDigitsOnly
          }
        }
        footer: DialogButtonBox {
            Button { text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "kioskPinSave"; text: "Save"; flat: true; onClicked: pinChangeDialog.save() }
        }
        onRejected: pinField.text = ""
    }
}
