pragma Singleton
import QtQuick

// Pages above the current screen, on the root view's stack (which sets `stack`).
QtObject {
    property var stack: null
    // Whether a guest screen (the kiosk) is up: the operator's toasts and snack bars stay
    // hidden while it is, so nothing of the operator's shows to a guest.
    property bool guestScreenShown: false

    // Pushes a page made from the component; answers it (null without a stack).
    function push(component, properties) {
        return stack ? stack.push(component, properties || {}) : null
    }
    function pop() {
        if (stack && stack.depth > 1)
            stack.pop()
    }

    // Pushes a printer's setup page; answers a Promise that settles once it has closed (at once
    // when it cannot open), after which the selected printer's sizes are read again.
    function openPrinterSetup(providers, printer) {
        const component = Qt.createComponent("../../screens/PrinterConfigScreen.qml")
        if (component.status !== Component.Ready) {
            Notices.showSnackBar("Printer setup is not available in this build", false, 0)
            return Promise.resolve()
        }
        const page = push(component, { providers: providers, printerName: printer.name, printerStatus: printer.status })
        if (!page)
            return Promise.resolve()
        const controller = providers ? providers.printController : null
        return new Promise(function (resolve) {
            page.closed.connect(function () {
                pop()
                if (controller && controller.refreshPrintSizes)
                    controller.refreshPrintSizes()
                resolve()
            })
        })
    }
}
