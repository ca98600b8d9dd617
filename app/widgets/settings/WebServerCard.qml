import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// Where browsers reach the local web server, and the PIN that protects it.
SettingsCard {
    id: card
    property QtObject providers
    readonly property QtObject server: providers ? providers.webServerController : null
    readonly property bool running: server ? server.isRunning : false
    readonly property string localUrl: server ? server.localUrl : ""
    readonly property bool hasPin: server ? server.hasPinEnabled : false
    readonly property int pinLength: server ? server.pinLength : 0
    // The computer's addresses, asked for anew whenever the section rebuilds.
    property var networkUrls: []

    iconName: "globe"
    title: "Web Server"
    titleBold: true

    function reloadUrls() {
        networkUrls = []
        if (!server || !running)
            return
        Promise.resolve(server.getNetworkUrls()).then(function (urls) {
            card.networkUrls = urls ? urls : []
        }, function () {})
    }
    onRunningChanged: reloadUrls()
    onLocalUrlChanged: reloadUrls()
    Component.onCompleted: reloadUrls()

    function openUrl(url) {
        if (!DesktopOpener.openUrl(url))
            Notices.showSnackBar("Could not open URL", false, 4000)
    }

    Component { id: pinDialog; PinDialog {} }
    Component {
        id: removeQuestion
        ConfirmDialog {
            objectName: "removePinDialog"
            title: "Remove PIN?"
            text: "Without a PIN, anyone on the same network can access the web server."
            cancelText: "Cancel"
            acceptText: "Remove"
        }
    }

    function showPinDialog() {
        DialogHost.ask(pinDialog, card, { server: card.server }).then(function (pin) {
            if (pin === undefined || pin === null || !card.server)
                return
            const wasEnabled = card.hasPin
            Promise.resolve(card.server.setPin(pin)).then(function () {
                Notices.showSnackBar(pin === "" ? "PIN removed"
                                                : "PIN " + (wasEnabled ? "updated" : "set") + " successfully", false, 0)
            }, function (error) {
                Notices.showSnackBar("Could not save the PIN: " + error, true, 0)
            })
        })
    }

    function clearPin() {
        DialogHost.ask(removeQuestion, card).then(function (yes) {
            if (yes !== true || !card.server)
                return
            Promise.resolve(card.server.setPin("")).then(function () {
                Notices.showSnackBar("PIN removed", false, 0)
            }, function (error) {
                Notices.showSnackBar("Could not remove the PIN: " + error, true, 0)
            })
        })
    }

    // Access from another device.
    ColumnLayout {
        objectName: "accessSection"
        Layout.fillWidth: true
        Layout.margins: 16
        spacing: 0
        Label { text: "Access from another device:"; color: Theme.grey; font.pixelSize: 12 }
        Item { implicitHeight: 8 }
        Label {
            objectName: "serverNotRunning"
            visible: !card.running
            text: "Server not running"
            font.italic: true
            color: Theme.grey
        }
        SelectableUrl {
            objectName: "localUrl"
            visible: card.running && card.localUrl !== ""
            url: card.localUrl
            isPrimary: true
            onActivated: (url) => card.openUrl(url)
            Layout.fillWidth: true
        }
        Repeater {
            model: card.running ? card.networkUrls : []
            SelectableUrl {
                required property string modelData
                url: modelData
                onActivated: (url) => card.openUrl(url)
                Layout.fillWidth: true
            }
        }
    }

    Divider { Layout.fillWidth: true }

    // The PIN.
    RowLayout {
        objectName: "pinSection"
        Layout.fillWidth: true
        Layout.margins: 16
        Layout.rightMargin: 8
        spacing: 16
        Icon { name: card.hasPin ? "lock" : "lockOpen"; size: 24; color: card.hasPin ? Theme.green : Theme.grey }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { text: "PIN Protection" }
            Label {
                objectName: "pinStatus"
                text: card.hasPin ? "PIN enabled (" + card.pinLength + " digits)"
                                  : "No PIN set - anyone on the network can access"
                color: card.hasPin ? Theme.green : Theme.darkOrange
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
        IconButton {
            objectName: "removePinButton"
            visible: card.hasPin
            iconName: "delete"
            tooltip: "Remove PIN"
            onClicked: card.clearPin()
        }
        IconButton {
            objectName: "pinButton"
            iconName: card.hasPin ? "edit" : "add"
            tooltip: card.hasPin ? "Change PIN" : "Set PIN"
            onClicked: card.showPinDialog()
        }
    }

    // Without a PIN the whole API is open to every guest on the event's network: say so
    // beside the way to close it.
    Rectangle {
        objectName: "noPinNotice"
        visible: !card.hasPin
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.bottomMargin: 16
        implicitHeight: noticeRow.implicitHeight + 20
        radius: 8
        color: Qt.rgba(Theme.darkOrange.r, Theme.darkOrange.g, Theme.darkOrange.b, 0.08)
        border.color: Qt.rgba(Theme.darkOrange.r, Theme.darkOrange.g, Theme.darkOrange.b, 0.5)
        RowLayout {
            id: noticeRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
            Icon { name: "warning"; size: 18; color: Theme.darkOrange; Layout.alignment: Qt.AlignVCenter }
            Label {
                objectName: "noPinNoticeText"
                text: "While no PIN is set, anyone on this network can change this station from a browser: its printers, print sizes, events and settings. Set a PIN to allow only the people who know it."
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                color: Theme.surfaceText
                Layout.fillWidth: true
            }
            OutlinedButton {
                objectName: "noPinSetButton"
                text: "Set PIN"
                onClicked: card.showPinDialog()
            }
        }
    }
}
