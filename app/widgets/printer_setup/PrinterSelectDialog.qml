import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Select Printer": the printers list at start when no printer is selected. Choosing in the
// list selects; "Continue" only closes, and only once a printer is selected. A printer's gear
// answers { setupPrinter }: the prompt closes, so that the setup page never opens under a
// modal dialog, and its host shows the setup.
Dialog {
    id: dialog
    objectName: "printerSelectDialog"
    property QtObject providers
    signal answered(var value)

    readonly property real windowWidth: Overlay.overlay ? Overlay.overlay.width : 1024
    readonly property real listWidth: windowWidth > 600 ? 512 : windowWidth * 0.85

    title: "Select Printer"
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay

    contentItem: ScrollView {
        objectName: "printerSelectScroll"
        implicitWidth: dialog.listWidth
        implicitHeight: Math.min(printers.implicitHeight, (Overlay.overlay ? Overlay.overlay.height : 600) - 200)
        contentWidth: availableWidth
        clip: true
        PrintersList {
            id: printers
            width: dialog.listWidth
            providers: dialog.providers
            handsOverSetup: true
            onSetupRequested: function (printer) { dialog.answered({ setupPrinter: printer }) }
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "printerContinue"
            text: "Continue"
            flat: true
            enabled: dialog.providers !== null && dialog.providers.printController !== null
                     && dialog.providers.printController.selectedPrinterName !== ""
            onClicked: dialog.answered(true)
        }
    }
}
