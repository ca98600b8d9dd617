import QtQuick
import QtTest

// Without a selected printer the root view asks for one after its first frame; choosing in
// the list enables "Continue", and the choice is stored.
FlowCase {
    name: "PrinterPrompt"

    function test_choose_printer_from_the_start_prompt() {
        openApp()
        const proceed = waitFor("printerContinue")
        compare(proceed.enabled, false, "Continue waits for a choice")
        verify(waitFor("printerRow_halvex_photo") !== null)
        verify(find("printerRow_halvex_hires") !== null)
        compare(station.storedSetting("selectedPrinter"), undefined)

        click("printerRadio_halvex_photo")
        tryCompare(proceed, "enabled", true)
        click("printerContinue")
        waitGone("printerContinue")
        tryVerify(function () { return station.storedSetting("selectedPrinter") === "\"halvex_photo\"" }, 5000)
        compare(testProviders.printController.selectedPrinterName, "halvex_photo")
    }
}
