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
}
