import QtQuick
import QtQuick.Controls
import QtTest
import Halvex
import HalvexSetupTest

// The print-pool card and its dialog over the real pool controller and the private cupsd's
// two photo queues.
Item {
    id: root
    width: 1280
    height: 800

    Component {
        id: cardComponent
        PoolStatusWidget {
            width: 720
            providers: Fixture.providers
        }
    }

    TestCase {
        id: testCase
        name: "PoolStatusWidget"
        when: windowShown

        readonly property var controller: Fixture.providers.printPoolController

        function child(parent, name) {
            let item = null
            tryVerify(function () { item = findChild(parent, name); return item !== null }, 3000, "no " + name)
            return item
        }

        function cleanup() {
            const pools = controller.pools
            for (let i = 0; i < pools.length; ++i)
                controller.deletePool(pools[i].id)
            controller.poolModeEnabled = false
            tryVerify(function () { return controller.pools.length === 0 }, 3000)
            Fixture.cancelAll("halvex_photo")
            Fixture.cancelAll("halvex_hires")
        }

        function openDialog(card, pool) {
            const dialog = child(card, "poolConfigDialog")
            tryVerify(function () { return dialog.opened }, 3000)
            return dialog
        }

        function test_1_createAPoolOfTwoQueuesAndRouteToIt() {
            const card = createTemporaryObject(cardComponent, root)
            verify(!child(card, "poolBody").visible, "collapsed at first")
            mouseClick(child(card, "poolHeader"))
            verify(child(card, "poolBody").visible)
            verify(child(card, "poolEmpty").visible)
            verify(!child(card, "poolCount").visible)

            mouseClick(child(card, "createPoolButton"))
            const dialog = openDialog(card)
            compare(dialog.title, "Create Print Pool")
            const save = child(dialog.footer, "poolSave")
            verify(!save.enabled)
            child(dialog.contentItem, "poolName").text = "  Main Event "
            mouseClick(child(dialog.contentItem, "poolPrinter_halvex_photo"))
            mouseClick(child(dialog.contentItem, "poolPrinter_halvex_hires"))
            verify(!save.enabled, "no size yet")
            mouseClick(child(dialog.contentItem, "sizeChip_4x6"))
            mouseClick(child(dialog.contentItem, "sizeChip_4x6 strip"))
            verify(save.enabled)
            mouseClick(save)
            tryVerify(function () { return !dialog.visible }, 3000)
            tryVerify(function () { return controller.pools.length === 1 }, 5000)
            const pool = controller.pools[0]
            compare(pool.name, "Main Event")
            compare(pool.printers.map(function (m) { return m.printerName }), ["halvex_photo", "halvex_hires"])
            compare(pool.sizes, ["4x6", "4x6 strip"])
            compare(pool.isDefault, false)
            compare(child(card, "poolCount").text, "1 pool")
            tryCompare(child(card, "poolSummary"), "text", "2 printers (0 online) \u00B7 4x6, 4x6 strip", 3000)

            // Pool mode on: states and queues are read.
            waitForRendering(card)
            mouseClick(child(card, "poolModeSwitch"))
            tryVerify(function () { return controller.poolModeEnabled }, 3000)
            tryCompare(child(card, "poolSummary"), "text", "2 printers (2 online) \u00B7 4x6, 4x6 strip", 10000)

            // Two jobs wait on halvex_photo: the badge counts them, and the next photo goes
            // to the member with fewer queued jobs.
            verify(Fixture.holdJob("halvex_photo"))
            verify(Fixture.holdJob("halvex_photo"))
            // The rows are rebuilt at every refresh: look the badge up each time.
            tryVerify(function () {
                const badge = findChild(card, "queueCount")
                return badge !== null && badge.text === "2"
            }, 10000)
            const before = Fixture.capturedOptions("halvex_hires").length
            Fixture.printReceivedPhoto()
            tryVerify(function () { return Fixture.capturedOptions("halvex_hires").length > before }, 20000)
        }

        function test_2_editToggleAndDelete() {
            controller.createPool("Event", ["halvex_photo", "halvex_hires"], ["4x6", "6x4", "5x7", "7x5"], true)
            tryVerify(function () { return controller.pools.length === 1 }, 3000)
            const card = createTemporaryObject(cardComponent, root, { expanded: true })
            const row = child(card, "poolRow_Event")
            // The states of the earlier pool-mode run stay while pool mode is off.
            const summary = child(row, "poolSummary").text
            verify(summary.startsWith("2 printers (") && summary.endsWith(" online) \u00B7 4x6, 6x4, 5x7..."), summary)

            // Editing: the member that stays keeps its place, the name is trimmed.
            mouseClick(row, 200, row.height / 2)
            const dialog = openDialog(card)
            compare(dialog.title, "Edit Print Pool")
            compare(child(dialog.contentItem, "poolName").text, "Event")
            mouseClick(child(dialog.contentItem, "poolPrinter_halvex_photo"))
            child(dialog.contentItem, "poolName").text = "Renamed "
            verify(child(dialog.footer, "poolSave").enabled)
            mouseClick(child(dialog.footer, "poolSave"))
            tryVerify(function () { return !dialog.visible }, 3000)
            tryVerify(function () { return controller.pools[0].name === "Renamed" }, 3000)
            compare(controller.pools[0].printers.map(function (m) { return m.printerName }), ["halvex_hires"])
            compare(controller.pools[0].isDefault, true)

            // The row's switch.
            mouseClick(child(child(card, "poolRow_Renamed"), "poolEnabled"))
            tryVerify(function () { return controller.pools[0].enabled === false }, 3000)

            // Delete: "Cancel" keeps the pool, "Delete" removes it.
            mouseClick(child(child(card, "poolRow_Renamed"), "poolDelete"))
            const confirm = child(card, "deletePoolDialog")
            tryVerify(function () { return confirm.opened }, 3000)
            compare(confirm.title, "Delete Pool")
            mouseClick(child(confirm.footer, "deleteCancel"))
            tryVerify(function () { return !confirm.visible }, 3000)
            wait(100)
            compare(controller.pools.length, 1)
            mouseClick(child(child(card, "poolRow_Renamed"), "poolDelete"))
            tryVerify(function () { return confirm.opened }, 3000)
            mouseClick(child(confirm.footer, "deleteConfirm"))
            tryVerify(function () { return controller.pools.length === 0 }, 3000)
            verify(child(card, "poolEmpty").visible)
        }

        function test_3_aNameOfBlanksKeepsSaveOff() {
            const card = createTemporaryObject(cardComponent, root, { expanded: true })
            mouseClick(child(card, "poolAdd"))
            const dialog = openDialog(card)
            child(dialog.contentItem, "poolName").text = "   "
            mouseClick(child(dialog.contentItem, "poolPrinter_halvex_photo"))
            mouseClick(child(dialog.contentItem, "sizeChip_4x6"))
            verify(!child(dialog.footer, "poolSave").enabled)
            mouseClick(child(dialog.footer, "poolCancel"))
            tryVerify(function () { return !dialog.visible }, 3000)
            compare(controller.pools.length, 0)
        }
    }
}
