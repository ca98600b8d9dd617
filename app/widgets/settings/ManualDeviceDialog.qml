import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Add Device Manually": an IPv4 address with an optional port, an optional connection
// test, suggestions on a link-local network; answers the new device or nothing.
Dialog {
    id: dialog
    objectName: "manualDeviceDialog"
    property QtObject providers
    readonly property QtObject devices: providers ? providers.devicesController : null
    readonly property var suggestions: ViewRules.linkLocalSuggestions(devices ? devices.networkInterfaces : [])
    property string addressError: ""
    signal answered(var value)

    title: "Add Device Manually"
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(400 + leftPadding + rightPadding, Overlay.overlay.width - 32)
    height: Math.min(implicitHeight, Overlay.overlay.height - 32)

    DeviceConnectionTester { id: tester }

    function validate() {
        addressError = ViewRules.deviceAddressError(address.text)
        return addressError === ""
    }
    function testConnection() {
        if (!validate())
            return
        const parsed = ViewRules.parseDeviceAddress(address.text)
        tester.test(parsed.host, parsed.port)
    }
    function submit() {
        if (!validate())
            return
        answered(ViewRules.manualDevice(address.text))
    }

    onOpened: address.forceActiveFocus()

    contentItem: ScrollView {
        id: scroller
        contentWidth: availableWidth
        implicitHeight: body.implicitHeight
        clip: true
        ColumnLayout {
            id: body
            width: scroller.availableWidth - 14
            spacing: 12

            ColumnLayout {
                objectName: "linkLocalSuggestions"
                visible: dialog.suggestions.length > 0
                Layout.fillWidth: true
                spacing: 8
                Label { text: "Link-Local Networks Detected"; font.bold: true }
                Label {
                    text: "Your computer has link-local addresses. The device may be on the same subnet:"
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    Layout.fillWidth: true
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: dialog.suggestions
                        Button {
                            required property string modelData
                            objectName: "suggestion_" + modelData
                            text: "\u2301 " + modelData
                            flat: false
                            Material.background: Theme.faintGrey
                            onClicked: address.text = modelData
                        }
                    }
                }
                Divider { Layout.fillWidth: true }
            }

            Label {
                text: "Device IP Address"
                color: address.activeFocus ? Theme.primary : Theme.grey
                font.pixelSize: 12
                Layout.bottomMargin: -12
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                TextField {
                    id: address
                    objectName: "addressField"
                    Layout.fillWidth: true
                    placeholderText: "192.168.1.100 or 192.168.1.100:6000"
                    Keys.onReturnPressed: dialog.submit()
                    Keys.onEnterPressed: dialog.submit()
                }
                BusyIndicator {
                    visible: tester.testing
                    running: visible
                    implicitWidth: 32
                    implicitHeight: 32
                }
                IconButton {
                    objectName: "testConnection"
                    visible: !tester.testing
                    iconName: "search"
                    tooltip: "Test Connection"
                    onClicked: dialog.testConnection()
                }
            }
            Label {
                objectName: "addressHelper"
                text: dialog.addressError !== "" ? dialog.addressError : "Enter IP address, optionally with port (default: 6000)"
                color: dialog.addressError !== "" ? Theme.error : Theme.grey
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
                Layout.topMargin: -8
            }

            Rectangle {
                objectName: "testResult"
                visible: tester.result !== ""
                Layout.fillWidth: true
                implicitHeight: resultRow.implicitHeight + 20
                radius: 8
                readonly property color tint: tester.success ? Theme.green : Theme.error
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.1)
                border.color: tint
                RowLayout {
                    id: resultRow
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 8
                    Icon { name: tester.success ? "check" : "error"; color: parent.parent.tint; size: 16 }
                    Label {
                        objectName: "testResultText"
                        text: tester.result
                        color: parent.parent.tint
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: "Cancel"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "addDeviceButton"
            text: "Add Device"
            highlighted: true
            onClicked: dialog.submit()
        }
    }
}
