import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// A flow on the real root view: opens HalvexApp over the station's providers and finds
// items by objectName in the window and in its popups.
TestCase {
    id: flow
    when: windowShown

    property var app: null
    property int appWidth: 1280
    property int appHeight: 800

    Component {
        id: appComponent
        HalvexApp { providers: testProviders }
    }

    // The last snack bar that showed.
    property string lastSnackBar: ""
    Connections {
        target: Notices
        function onSnackBarRequested(text, isError, duration) { flow.lastSnackBar = text }
    }
    Connections {
        target: flow.app ? flow.app.providers.printController : null
        function onPrinterMessage(text, isError) { flow.lastSnackBar = text }
    }

    function openApp() {
        app = createTemporaryObject(appComponent, flow, { width: appWidth, height: appHeight })
        verify(app !== null, "the root view opens")
        tryVerify(function () { return app.visible }, 5000)
        return app
    }

    function search(item, name) {
        if (!item)
            return null
        if (item.objectName === name && (item.visible === undefined || item.visible))
            return item
        const kids = item.children
        for (let i = 0; kids && i < kids.length; ++i) {
            const found = search(kids[i], name)
            if (found)
                return found
        }
        return null
    }
    // The visible item of that name, in the window or its popups.
    function find(name) {
        return search(app.contentItem.parent, name)
    }
    function waitFor(name, timeout) {
        tryVerify(function () { return find(name) !== null }, timeout || 5000, "shows " + name)
        return find(name)
    }
    function waitGone(name, timeout) {
        tryVerify(function () { return find(name) === null }, timeout || 5000, "hides " + name)
    }
    // Scrolls every flickable around the item so that the item shows.
    function ensureVisible(item) {
        for (let p = item.parent; p; p = p.parent) {
            if (p.contentY !== undefined && p.contentHeight !== undefined && p.contentItem !== undefined && p.height > 0) {
                const pos = item.mapToItem(p.contentItem, 0, 0)
                if (pos.y < p.contentY || pos.y + item.height > p.contentY + p.height)
                    p.contentY = Math.max(0, Math.min(pos.y - p.height / 3, p.contentHeight - p.height))
            }
        }
    }
    // Waits for page transitions to end.
    function settle() {
        if (Navigation.stack)
            tryVerify(function () { return !Navigation.stack.busy }, 5000, "the page transition ends")
    }
    function click(name) {
        settle()
        const item = waitFor(name)
        tryVerify(function () { return item.enabled }, 5000, name + " is enabled")
        ensureVisible(item)
        wait(50)
        mouseClick(item)
        return item
    }
    function typeInto(name, text) {
        settle()
        const field = waitFor(name)
        ensureVisible(field)
        field.forceActiveFocus()
        field.selectAll()
        field.text = ""
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
        return field
    }
    // Puts the text into the field without typing it.
    function fill(name, text) {
        settle()
        const field = waitFor(name)
        field.text = text
        return field
    }
    // The snack bar's text now ("" when none shows).
    function snackBarText() {
        const bar = search(app.contentItem.parent, "snackBar")
        return bar ? bar.text : ""
    }
    function waitSnackBar(text) {
        tryVerify(function () { return flow.lastSnackBar === text }, 5000, "snack bar \"" + text + "\", last: " + flow.lastSnackBar)
    }
    function openSettings() {
        const tabs = waitFor("tabs")
        tabs.currentIndex = 1
        return waitFor("configScreen")
    }
}
