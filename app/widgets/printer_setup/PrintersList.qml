import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The printer picker: the printers that are ready to print, the chosen one marked, a gear
// per printer that opens its setup, and a help link. The host decides width and scrolling.
ColumnLayout {
    id: list
    objectName: "printersList"

    property QtObject providers
    readonly property QtObject printController: providers ? providers.printController : null
    readonly property QtObject remoteConfig: providers ? providers.remoteConfig : null
    // Connected and printing printers, in the controller's order.
    readonly property var readyPrinters: {
        const all = printController ? printController.printers : []
        const out = []
        for (let i = 0; i < all.length; ++i) {
            if (all[i].status === "connected" || all[i].status === "printing")
                out.push(all[i])
        }
        return out
    }
    readonly property string selectedName: printController ? printController.selectedPrinterName : ""

    spacing: 0

    function choose(printer) {
        if (printController)
            printController.selectPrinter(printer.name)
    }

    // Set by a host that opens the setup itself (the start prompt, which steps aside first):
    // the gear then only asks for it.
    property bool handsOverSetup: false
    signal setupRequested(var printer)

    // The printer's setup page; once it closes, the selected printer's sizes are read again.
    function openSetup(printer) {
        if (handsOverSetup)
            setupRequested(printer)
        else
            Navigation.openPrinterSetup(list.providers, printer)
    }

    function openHelp() {
        // A missing or non-text value opens nothing.
        const url = remoteConfig ? remoteConfig.value("missingPrinterHelpUrl") : undefined
        if (typeof url === "string" && url !== "")
            DesktopOpener.openUrl(url)
    }

    Label {
        objectName: "noPrinters"
        visible: list.readyPrinters.length === 0
        text: "No connected printers found"
        color: Theme.grey
        Layout.margins: 16
    }

    Repeater {
        model: list.readyPrinters
        ColumnLayout {
            id: row
            required property var modelData
            required property int index
            readonly property bool selected: modelData.name === list.selectedName
            spacing: 0
            Layout.fillWidth: true

            Rectangle {
                visible: row.index > 0
                Layout.fillWidth: true
                implicitHeight: Theme.dividerThickness
                color: Theme.divider
            }
            ItemDelegate {
                objectName: "printerRow_" + row.modelData.name
                Layout.fillWidth: true
                highlighted: row.selected
                padding: 4
                onClicked: list.choose(row.modelData)
                contentItem: RowLayout {
                    spacing: 4
                    RadioButton {
                        objectName: "printerRadio_" + row.modelData.name
                        checked: row.selected
                        onClicked: list.choose(row.modelData)
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            text: row.modelData.name
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            Layout.fillWidth: true
                        }
                        PrinterStatusLine { status: row.modelData.status }
                    }
                    IconButton {
                        objectName: "printerSetup_" + row.modelData.name
                        iconName: "settings"
                        tooltip: "Printer settings"
                        onClicked: list.openSetup(row.modelData)
                    }
                }
            }
        }
    }

    Button {
        objectName: "missingPrinterHelp"
        flat: true
        text: "Not seeing your printer? Click here for help"
        Layout.alignment: Qt.AlignLeft
        onClicked: list.openHelp()
    }
}
