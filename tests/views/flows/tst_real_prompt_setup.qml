import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// The first start's likeliest path, clicked and keyed through the X server at 1024x600: the
// gear of a printer in the "Select Printer" prompt opens its setup above everything, the
// setup takes clicks and goes back, the prompt comes back, and however it is then closed
// (tap outside, Escape, Continue) the window goes on working.
FlowCase {
    name: "RealPromptSetup"
    appWidth: 1024
    appHeight: 600

    function realClick(item) {
        settle()
        tryVerify(function () { return item.enabled }, 5000, item.objectName + " is enabled")
        ensureVisible(item)
        waitForRendering(item)
        wait(100)
        verify(station.realClick(item), "the X server takes the click")
        return item
    }
    function realClickNamed(name) {
        return realClick(waitFor(name))
    }
    function setupPage() {
        return Navigation.stack && Navigation.stack.currentItem
               && Navigation.stack.currentItem.objectName === "printerConfigScreen" ? Navigation.stack.currentItem : null
    }

    function init() {
        verify(station.realInputAvailable(), "an X display with XTEST")
    }

    function test_gear_from_the_prompt_then_close_it_data() {
        return [{ tag: "tap outside", close: "outside" }, { tag: "Escape", close: "escape" },
                { tag: "Continue", close: "continue" }]
    }
    function test_gear_from_the_prompt_then_close_it(data) {
        openApp()
        waitFor("printerContinue")
        realClickNamed("printerSetup_halvex_photo")

        // The setup is the page on top, with no modal prompt over or under it.
        tryVerify(function () { return setupPage() !== null }, 5000, "the setup page opens")
        settle()
        waitGone("printerContinue")
        const page = setupPage()
        tryVerify(function () { return !page.editor.isLoading }, 15000, "the setup loads")
        const rotate = waitFor(waitFor("footer").wide ? "rotateLandscapeSwitch" : "narrowRotateLandscapeSwitch")
        realClick(rotate)
        tryCompare(page.editor, "rotateLandscape", true, 5000, "the setup takes a click")
        realClick(rotate)
        tryCompare(page.editor, "rotateLandscape", false, 5000)
        realClickNamed("backButton")
        tryVerify(function () { return setupPage() === null }, 5000, "Back leaves the setup")
        settle()

        // The prompt is back; it closes each way, and the window answers afterwards.
        const proceed = waitFor("printerContinue")
        if (data.close === "outside") {
            wait(100)
            // The window's bottom-left corner lies outside the dialog.
            verify(station.realClick(app.contentItem, 8, app.contentItem.height - 8))
        } else if (data.close === "escape") {
            wait(100)
            verify(station.realEscape())
        } else {
            realClickNamed("printerRadio_halvex_photo")
            tryCompare(proceed, "enabled", true)
            realClick(proceed)
        }
        waitGone("printerContinue")
        settle()

        // The tabs switch, and the settings page's gear opens the setup and goes back.
        // Qt 6.4 drops the first press after a modal popup has closed (any popup, whatever
        // closed it); a press on the empty events page takes that.
        verify(station.realClick(app.contentItem, app.contentItem.width / 2, app.contentItem.height - 20))
        wait(200)
        const tabs = waitFor("tabs")
        realClick(tabs.itemAt(1))
        tryCompare(tabs, "currentIndex", 1, 5000, "the SETTINGS tab answers")
        const gear = waitFor("printerSetup_halvex_photo")
        realClick(gear)
        tryVerify(function () { return setupPage() !== null }, 5000, "the setup opens again")
        settle()
        realClickNamed("backButton")
        tryVerify(function () { return setupPage() === null }, 5000, "and goes back")
        settle()
        realClick(tabs.itemAt(0))
        tryCompare(tabs, "currentIndex", 0, 5000, "the EVENTS tab answers")
    }
}
