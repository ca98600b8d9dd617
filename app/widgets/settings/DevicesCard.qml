import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The devices card: the companion capture devices with their enable ticks, pausing and
// resuming discovery, adding a device by address and the connection notices switch.
SettingsCard {
    id: card
    property QtObject providers
    readonly property QtObject devices: providers ? providers.devicesController : null
    readonly property bool available: devices !== null
    readonly property var deviceList: available ? devices.devices : []
    readonly property var enabledIds: available ? devices.enabled : []
    // Discovery runs while its next cycle is scheduled.
    readonly property bool discoveryRunning: available && devices.isDiscoveryScheduled

    iconName: "devices"
    title: "Devices"

    Component { id: manualDeviceDialog; ManualDeviceDialog {} }

    function addDeviceManually() {
        DialogHost.ask(manualDeviceDialog, card, { providers: card.providers }).then(function (device) {
            if (device && card.devices) {
                // Listed, enabled and remembered as a user action.
                card.devices.addManualDevice(device.host, device.port, device.name)
            }
        })
    }

    function iconFor(device) {
        if (device.connection === "usb")
            return "usb"
        return device.isLinkLocal ? "cable" : "wifi"
    }

    actions: [
        IconButton {
            objectName: "discoveryButton"
            enabled: card.available
            iconName: card.discoveryRunning ? "pause" : "play"
            tooltip: card.discoveryRunning ? "Pause discovery" : "Start discovery"
            onClicked: card.discoveryRunning ? card.devices.stopTimer() : card.devices.startTimer()
        },
        IconButton {
            objectName: "addDeviceManually"
            enabled: card.available
            iconName: "add"
            iconSize: 24
            tooltip: "Add device manually"
            onClicked: card.addDeviceManually()
        }
    ]

    // Without a devices controller in this build.
    Label {
        objectName: "devicesUnavailable"
        visible: !card.available
        text: "Companion devices are not available in this build"
        color: Theme.grey
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
        Layout.margins: 16
    }

    ColumnLayout {
        objectName: "noDevices"
        visible: card.available && card.deviceList.length === 0
        Layout.fillWidth: true
        Layout.topMargin: 24
        Layout.bottomMargin: 8
        spacing: 4
        // The texts fill the card's width (centred in it): a column of fixed-width items is
        // only as wide as they are, and sat left of the middle.
        Icon { name: "devices"; size: 48; color: Theme.grey; Layout.alignment: Qt.AlignHCenter }
        Label { text: "No Devices Found"; color: Theme.grey; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter }
        Label { text: "Devices will appear when connected"; color: Theme.grey; font.pixelSize: 12; Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap }
    }

    Repeater {
        model: card.deviceList
        ColumnLayout {
            id: row
            required property var modelData
            required property int index
            spacing: 0
            Layout.fillWidth: true
            Divider { visible: row.index > 0; Layout.fillWidth: true }
            RowLayout {
                Layout.fillWidth: true
                Layout.rightMargin: 16
                CheckBox {
                    objectName: "deviceCheck_" + row.modelData.id
                    text: row.modelData.name
                    checked: card.enabledIds.indexOf(row.modelData.id) >= 0
                    onToggled: card.devices.setDeviceEnabled(row.modelData.id, checked === true)
                    Layout.fillWidth: true
                }
                Icon { name: card.iconFor(row.modelData); color: Theme.grey }
            }
        }
    }

    ColumnLayout {
        visible: card.available
        Layout.fillWidth: true
        Layout.margins: 16
        spacing: 0
        ProgressBar {
            objectName: "discoveryProgress"
            visible: card.discoveryRunning
            indeterminate: true
            Layout.fillWidth: true
            Layout.bottomMargin: 12
        }
        Label { text: "Connect via USB, WiFi, or Ethernet"; color: Theme.grey; font.pixelSize: 12 }
        Item { implicitHeight: 4 }
        Label { text: "Check devices to enable printing from them"; color: Theme.grey; font.pixelSize: 12 }
    }

    Divider { visible: card.available; Layout.fillWidth: true }

    SwitchDelegate {
        objectName: "deviceNotificationsSwitch"
        // The text also puts the switch at the row's end (without one Material centres it).
        text: "Show Notifications"
        visible: card.available
        Layout.fillWidth: true
        checked: card.available ? card.devices.showDeviceNotifications : false
        onToggled: card.devices.showDeviceNotifications = checked
        contentItem: ColumnLayout {
            spacing: 2
            Label { text: "Show Notifications"; Layout.fillWidth: true; Layout.rightMargin: 56 }
            Label {
                text: "Notify each time a device connects or disconnects"
                color: Theme.grey
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                Layout.rightMargin: 56
            }
        }
    }
}
