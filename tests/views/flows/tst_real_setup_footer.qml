import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// The printer setup's footer at the narrow widths it must serve, clicked through the X
// server: with one unsaved change "Save All" lies whole inside the card and the window,
// and it takes the click that saves.
FlowCase {
    name: "RealSetupFooter"

    function realClick(item) {
        settle()
        tryVerify(function () { return item.enabled }, 5000, item.objectName + " is enabled")
        ensureVisible(item)
        waitForRendering(item)
        wait(100)
        verify(station.realClick(item), "the X server takes the click")
        return item
    }
    function setupPage() {
        return Navigation.stack && Navigation.stack.currentItem
               && Navigation.stack.currentItem.objectName === "printerConfigScreen" ? Navigation.stack.currentItem : null
    }
    // The control of the footer's form that shows: the wide row's or the narrow column's.
    function either(wideName, narrowName) {
        const name = waitFor("footer").wide ? wideName : narrowName
        return waitFor(name)
    }
    function inside(item, outer) {
        const r = item.mapToItem(outer, 0, 0)
        return r.x >= 0 && r.y >= 0 && r.x + item.width <= outer.width + 0.5 && r.y + item.height <= outer.height + 0.5
    }

    function test_footer_fits_data() {
        return [{ tag: "1024x600", w: 1024, h: 600 }, { tag: "800x600", w: 800, h: 600 }]
    }
    function test_footer_fits(data) {
        verify(station.realInputAvailable(), "an X display with XTEST")
        appWidth = data.w
        appHeight = data.h
        openApp()
        openSettings()
        realClick(waitFor("printerSetup_halvex_hires"))
        tryVerify(function () { return setupPage() !== null }, 5000, "the setup page opens")
        settle()
        const page = setupPage()
        tryVerify(function () { return !page.editor.isLoading }, 15000, "the setup loads")
        const card = waitFor("configCard")
        const footerItem = waitFor("footer")
        const wasWide = footerItem.wide

        realClick(either("rotateLandscapeSwitch", "narrowRotateLandscapeSwitch"))
        tryCompare(page.editor, "changeCount", 0)
        tryCompare(page.editor, "hasUnsavedChanges", true, 5000, "the switch took the click")
        compare(footerItem.wide, wasWide, "the footer keeps its form as the count changes")
        const save = either("saveAllButton", "narrowSaveAllButton")
        const discard = either("discardButton", "narrowDiscardButton")
        waitForRendering(card)
        for (const button of [save, discard]) {
            verify(inside(button, card), button.objectName + " lies inside the card")
            verify(inside(button, app.contentItem), button.objectName + " lies inside the window")
            verify(button.width >= button.implicitWidth - 0.5, button.objectName + " is not squeezed")
        }
        const count = either("changeCount", "narrowChangeCount")
        verify(!count.truncated, "the count is whole: " + count.text)

        realClick(save)
        tryVerify(function () { const t = search(page, "snackText"); return t !== null && t.text === "Settings saved" }, 10000,
                  "Save All saves")
        tryCompare(page.editor, "hasUnsavedChanges", false)
        realClick(waitFor("backButton"))
        tryVerify(function () { return setupPage() === null }, 5000, "Back leaves the setup")
        settle()
    }
}
