import QtQuick
import QtTest

// A printer stored and found at start: no prompt.
FlowCase {
    name: "PrinterPromptSelected"

    function test_no_prompt_with_a_selected_printer() {
        openApp()
        waitFor("tabs")
        wait(300)
        compare(find("printerContinue"), null)
        compare(testProviders.printController.selectedPrinterName, "halvex_hires")
    }

    // The gear opens the printer's setup page; closing it reads the print sizes again.
    function test_gear_opens_the_printer_setup() {
        openApp()
        openSettings()
        const screen = Qt.createComponent("qrc:/Halvex/screens/PrinterConfigScreen.qml")
        click("printerSetup_halvex_photo")
        if (screen.status !== Component.Ready) {
            waitSnackBar("Printer setup is not available in this build")
            return
        }
        const page = waitFor("printerConfigScreen", 10000)
        compare(page.printerName, "halvex_photo")
        let refreshed = false
        testProviders.printController.printSizesChanged.connect(function () { refreshed = true })
        page.closed()
        tryVerify(function () { return find("printerConfigScreen") === null }, 5000)
        tryVerify(function () { return refreshed }, 5000, "the print sizes are read again")
    }
}
