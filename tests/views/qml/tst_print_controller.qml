import QtQuick
import QtTest
import Halvex
import HalvexTest

// The print controller and the database as a view reaches them: typed objects from the
// provider scope, properties with one notification per change, operations that finish
// as a PendingOperation.
TestCase {
    id: testCase
    name: "PrintControllerFromQml"

    property PrintController controller: TestProviders.printController
    property Database database: TestProviders.database

    SignalSpy { id: autoprintSpy; target: testCase.controller; signalName: "autoprintChanged" }

    // The stored value of a setting, read through the database provider.
    function storedSetting(key) {
        const op = database.get("settings", key)
        tryCompare(op, "running", false, 5000)
        verify(op.ok, op.error)
        return op.value
    }

    function test_1_autoprintIsStored() {
        verify(controller !== null, "the provider hands the typed controller")
        compare(controller.autoprint, true)
        tryVerify(function() { return storedSetting("autoprint") === true }, 5000)

        controller.autoprint = false
        compare(controller.autoprint, false)
        compare(autoprintSpy.count, 1, "one notification per set")
        tryVerify(function() { return storedSetting("autoprint") === false }, 5000)
    }

    function test_2_printSizesOfTheQueue() {
        verify(controller.selectPrinter("halvex_photo"))
        compare(controller.selectedPrinterName, "halvex_photo")
        verify(!controller.selectPrinter("no_such_queue"), "an unknown printer is refused")
        compare(controller.selectedPrinterName, "halvex_photo")
        tryVerify(function() { return !controller.printSizesLoading && controller.printSizes.normal !== undefined },
                  10000)
        compare(controller.printSizesError, "")
        const normal = controller.printSizes.normal.map(function(size) { return size.pageSize })
        compare(normal, ["w288h432", "5x7", "w432h576", "Strip2x6"])
        const first = controller.printSizes.normal[0]
        compare(first.displayName.length > 0, true)
        verify(first.width > 100 && first.width < 103, "4 inches in millimetres: " + first.width)
        verify(controller.printSizes.strip.map(function(size) { return size.pageSize }).indexOf("w288h432") >= 0)
        tryVerify(function() { return storedSetting("selectedPrinter") === "halvex_photo" }, 5000)
    }

    function test_3_refreshFinishes() {
        const op = controller.refresh()
        verify(op.running, "finishes later, never inside the call")
        let answered = false
        op.then(function() { answered = true }, function(error) { fail(error) })
        tryCompare(op, "running", false, 15000)
        verify(op.ok)
        compare(op.error, "")
        tryVerify(function() { return answered })
        const names = controller.printers.map(function(p) { return p.name })
        verify(names.indexOf("halvex_photo") >= 0 && names.indexOf("halvex_hires") >= 0, names.join(","))
        compare(controller.printers[0].status, "connected")
    }

    function test_4_failureCarriesItsText() {
        const op = controller.print([{ nonsense: true }], 1)
        let error = ""
        op.then(function() { fail("printed nothing, yet succeeded") }, function(text) { error = text })
        tryCompare(op, "running", false, 5000)
        verify(!op.ok)
        verify(op.error.length > 0)
        tryVerify(function() { return error === op.error })
    }

    function test_5_transactionWritesTogether() {
        const bad = database.transaction([{ store: "qml-test", key: "a", value: 1 }, { key: "b" }])
        tryCompare(bad, "running", false, 5000)
        verify(!bad.ok, "a malformed write fails the whole call")
        const missing = database.get("qml-test", "a")
        tryCompare(missing, "running", false, 5000)
        compare(missing.value, undefined, "nothing was written")

        const op = database.transaction([{ store: "qml-test", key: "a", value: { n: 1, list: ["x"] } },
                                         { store: "qml-test", key: "b", value: "text" }])
        tryCompare(op, "running", false, 5000)
        verify(op.ok, op.error)
        const found = database.find("qml-test")
        tryCompare(found, "running", false, 5000)
        compare(found.value.length, 2)
        compare(found.value[0].key, "a")
        compare(found.value[0].value.n, 1)
        compare(found.value[0].value.list, ["x"])
        compare(found.value[1].value, "text")
    }
}
