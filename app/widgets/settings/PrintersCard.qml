import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The printers card: choose and re-read the printers, auto-print, when test pages print,
// and the default margins.
SettingsCard {
    id: card
    property QtObject providers
    readonly property QtObject printController: providers ? providers.printController : null

    iconName: "print"
    title: "Printers"

    // The default margins are edited against a 4x6 reference page at 300 dpi.
    readonly property var referenceSize: ({ displayName: "4x6", pageSize: "default", width: 152, height: 102 })

    // The margin editor of the printer setup, on the reference page with defaults mode on.
    function editDefaultMargins() {
        const component = Qt.createComponent("VisualMarginAdjustDialog.qml")
        if (component.status !== Component.Ready) {
            Notices.showSnackBar("The margin editor is not available in this build", false, 0)
            return
        }
        const dialog = component.createObject(card)
        dialog.show({
            margins: printController.defaultMargins,
            mode: "normal",
            printSize: referenceSize,
            printer: printController.selectedPrinter,
            dpi: [300, 300],
            isDefaultsMode: true
        }).then(function (margins) {
            if (margins && card.printController)
                card.printController.defaultMargins = margins
            dialog.destroy()
        })
    }

    actions: [
        IconButton {
            id: refreshButton
            objectName: "refreshPrinters"
            iconName: "refresh"
            tooltip: "Refresh printers"
            enabled: !refreshing
            property bool refreshing: false
            onClicked: {
                if (!card.printController)
                    return
                refreshing = true
                // The list keeps the last known printers; a failure is said, not hidden.
                Promise.resolve(card.printController.refresh()).then(function () {
                    refreshButton.refreshing = false
                }, function (error) {
                    refreshButton.refreshing = false
                    Notices.showSnackBar("Could not refresh printers: " + error, true, 0)
                })
            }
        }
    ]

    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(280, printers.implicitHeight)
        contentWidth: availableWidth
        clip: true
        PrintersList {
            id: printers
            width: parent ? parent.width : 0
            providers: card.providers
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: footer.implicitHeight + 16
        color: Theme.faintGrey
        Divider { anchors.top: parent.top; width: parent.width; color: "#BDBDBD" }
        Flow {
            id: footer
            objectName: "printersFooter"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 16
            // Flow has one spacing; 8 between lines is kept by each control's own height.
            RowLayout {
                height: 48
                Switch {
                    objectName: "autoPrintSwitch"
                    checked: card.printController ? card.printController.autoprint : false
                    onToggled: if (card.printController) card.printController.autoprint = checked
                    Layout.preferredHeight: 40
                }
                Label { text: "Auto Print" }
            }
            RowLayout {
                height: 48
                Label { text: "Test Print:" }
                ComboBox {
                    id: testPrint
                    objectName: "testPrintMode"
                    readonly property var modes: [
                        { text: "Every Reconnect", value: "everyReconnect" },
                        { text: "First Connect Only", value: "firstOnly" },
                        { text: "Off", value: "off" }
                    ]
                    model: modes
                    textRole: "text"
                    valueRole: "value"
                    implicitContentWidthPolicy: ComboBox.WidestText
                    currentIndex: {
                        const mode = card.printController ? card.printController.confirmationPrintMode : "everyReconnect"
                        return modes.findIndex(function (m) { return m.value === mode })
                    }
                    onActivated: if (card.printController && currentValue) card.printController.confirmationPrintMode = currentValue
                }
            }
            Button {
                objectName: "defaultMarginsButton"
                flat: true
                height: 48
                text: "Default Margins"
                onClicked: card.editDefaultMargins()
            }
        }
    }
}
