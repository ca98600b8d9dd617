import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// Why companion devices are not found: discovery's state, the devices, tips and the
// computer's interfaces; retries discovery and copies a report for support.
Dialog {
    id: dialog
    objectName: "networkDiagnosticsDialog"
    property QtObject providers
    readonly property QtObject devices: providers ? providers.devicesController : null
    property bool interfacesExpanded: false
    signal answered(var value)

    readonly property bool discovering: devices ? devices.isDiscovering : false
    readonly property var lastDiscovery: devices ? devices.lastSuccessfulDiscovery : undefined
    readonly property string lastError: devices && devices.lastError ? devices.lastError : ""
    readonly property int attempts: devices ? devices.mdnsAttempts : 0
    readonly property int failures: devices ? devices.consecutiveFailures : 0
    readonly property var deviceList: devices ? devices.devices : []
    readonly property var interfaces: devices ? devices.networkInterfaces : []
    readonly property bool errorState: lastError !== "" && failures > 0

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(500 + leftPadding + rightPadding, Overlay.overlay.width - 32)
    height: Math.min(implicitHeight, Overlay.overlay.height - 32)

    function copyDiagnostics() {
        const report = ViewRules.diagnosticsReport(lastDiscovery, attempts, failures, devices ? devices.lastError : undefined,
                                                   interfaces, deviceList)
        Desktop.copyText(report)
        Notices.showSnackBar("Diagnostics copied to clipboard", false, 2000)
    }

    header: RowLayout {
        spacing: 12
        Item { implicitWidth: 12 }
        Icon { name: "network"; size: 22 }
        Label { text: "Network Diagnostics"; font.pixelSize: 20; Layout.fillWidth: true; Layout.topMargin: 20; Layout.bottomMargin: 8 }
        IconButton {
            objectName: "refreshInterfaces"
            iconName: "refresh"
            tooltip: "Refresh"
            enabled: dialog.devices !== null
            onClicked: {
                // The interfaces and the network profile.
                dialog.devices.refreshInterfaces()
            }
        }
        Item { implicitWidth: 4 }
    }

    contentItem: ScrollView {
        id: scroller
        contentWidth: availableWidth
        clip: true
        implicitHeight: body.implicitHeight

        ColumnLayout {
            id: body
            // Room for the scroll bar beside the cards.
            width: scroller.availableWidth - 14
            spacing: 0

            Label {
                visible: dialog.devices === null
                text: "Companion devices are not available in this build"
                color: Theme.grey
                Layout.bottomMargin: 16
            }

            // Discovery status.
            Rectangle {
                objectName: "discoveryStatus"
                Layout.fillWidth: true
                implicitHeight: status.implicitHeight + 24
                radius: 8
                color: dialog.errorState ? Qt.rgba(0.83, 0.18, 0.18, 0.1) : Theme.faintGrey
                border.color: dialog.errorState ? Theme.error : "transparent"
                ColumnLayout {
                    id: status
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        BusyIndicator { visible: dialog.discovering; running: visible; implicitWidth: 20; implicitHeight: 20 }
                        Icon {
                            visible: !dialog.discovering
                            name: dialog.errorState ? "error" : "check"
                            size: 16
                            color: dialog.errorState ? Theme.error : Theme.green
                        }
                        Label {
                            objectName: "lastDiscovery"
                            text: dialog.discovering ? "Discovering..."
                                                     : "Last Discovery: " + (ViewRules.formatTime(dialog.lastDiscovery) || "Not yet run")
                        }
                    }
                    RowLayout {
                        spacing: 0
                        Label { objectName: "attempts"; text: "Attempts: " + dialog.attempts }
                        Item { implicitWidth: 16; visible: dialog.failures > 0 }
                        Icon { visible: dialog.failures > 0; name: "warning"; size: 14; color: Theme.darkOrange }
                        Label {
                            objectName: "failures"
                            visible: dialog.failures > 0
                            text: " Consecutive failures: " + dialog.failures
                            color: Theme.darkOrange
                        }
                    }
                    Label {
                        objectName: "lastErrorLine"
                        visible: dialog.errorState
                        text: "Last error: " + dialog.lastError
                        color: Theme.error
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }

            Item { implicitHeight: 16 }
            Label { text: "Connected Devices"; font.bold: true }
            Item { implicitHeight: 8 }
            Label {
                objectName: "noDevicesConnected"
                visible: dialog.deviceList.length === 0
                text: "No devices connected"
                color: Theme.grey
            }
            Repeater {
                model: dialog.deviceList
                Pane {
                    id: deviceCard
                    required property var modelData
                    readonly property string label: ViewRules.connectionLabel(modelData)
                    Layout.fillWidth: true
                    Layout.bottomMargin: 6
                    Material.elevation: 1
                    padding: 10
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        Icon { name: deviceCard.label === "USB" ? "usb" : deviceCard.label === "Ethernet" ? "cable" : "wifi" }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Label { text: modelData.name; elide: Text.ElideRight; Layout.fillWidth: true }
                            Label { text: modelData.host + ":" + modelData.port; font.family: "monospace"; color: Theme.grey; font.pixelSize: 12 }
                        }
                        Badge {
                            text: deviceCard.label
                            tint: text === "USB" ? Theme.green : text === "Ethernet" ? Theme.darkOrange : Theme.blue
                        }
                    }
                }
            }

            Item { implicitHeight: 16 }
            Label { text: "Troubleshooting Tips"; font.bold: true }
            Item { implicitHeight: 8 }
            Repeater {
                model: [
                    { icon: "security", title: "Local Network Permission", text: "When prompted, allow Halvex to access devices on your local network. Check System Settings > Privacy & Security > Local Network." },
                    { icon: "wifi", title: "Same Network", text: "Ensure your Mac and the device are on the same Wi-Fi network or connected via Ethernet." },
                    { icon: "cable", title: "Direct Connection", text: "For the most reliable connection, use USB or connect via Ethernet directly to the device (link-local)." },
                    { icon: "addCircle", title: "Manual Entry", text: "If automatic discovery fails, try adding the device manually using its IP address." }
                ]
                Pane {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.bottomMargin: 6
                    Material.elevation: 1
                    padding: 10
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        Icon { name: modelData.icon; color: Theme.primary; Layout.alignment: Qt.AlignTop }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { text: modelData.title; font.bold: true }
                            Label { text: modelData.text; font.pixelSize: 12; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                        }
                    }
                }
            }

            Item { implicitHeight: 16 }
            // Network interfaces, opened and closed by the operator.
            ItemDelegate {
                objectName: "interfacesHeader"
                Layout.fillWidth: true
                onClicked: dialog.interfacesExpanded = !dialog.interfacesExpanded
                contentItem: RowLayout {
                    spacing: 8
                    Label { text: "Network Interfaces"; font.bold: true }
                    Badge { text: String(dialog.interfaces.length); tint: Theme.grey }
                    Item { Layout.fillWidth: true }
                    Icon { name: dialog.interfacesExpanded ? "expandLess" : "expandMore" }
                }
            }
            ColumnLayout {
                objectName: "interfacesList"
                visible: dialog.interfacesExpanded
                Layout.fillWidth: true
                spacing: 6
                Label {
                    visible: dialog.interfaces.length === 0
                    text: "No network interfaces detected"
                    color: Theme.grey
                }
                Repeater {
                    model: dialog.interfaces
                    Pane {
                        required property var modelData
                        Layout.fillWidth: true
                        Material.elevation: 1
                        padding: 10
                        RowLayout {
                            width: parent.width
                            spacing: 12
                            Icon {
                                name: modelData.type === "Wi-Fi" ? "wifi" : modelData.type === "Ethernet" ? "cable" : "hub"
                                color: modelData.isLinkLocal ? Theme.darkOrange : Theme.primary
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                RowLayout {
                                    spacing: 6
                                    Label { text: modelData.name }
                                    Badge { text: modelData.type; tint: Theme.grey }
                                    Badge { visible: modelData.isLinkLocal; text: "Link-Local"; tint: Theme.darkOrange }
                                }
                                Label {
                                    text: modelData.addresses.join(", ")
                                    font.family: "monospace"
                                    font.pixelSize: 12
                                    color: Theme.grey
                                    wrapMode: Text.WrapAnywhere
                                    Layout.fillWidth: true
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        IconTextButton {
            objectName: "retryNow"
            iconName: "refresh"; text: "Retry Now"
            flat: true
            enabled: dialog.devices !== null
            onClicked: dialog.devices.retry()
        }
        IconTextButton {
            objectName: "copyDiagnostics"
            iconName: "copy"; text: "Copy to Clipboard"
            flat: true
            onClicked: dialog.copyDiagnostics()
        }
        Button {
            objectName: "diagnosticsClose"
            text: "Close"
            flat: true
            onClicked: dialog.close()
        }
    }
}
