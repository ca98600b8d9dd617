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
    // The visible item of that name: in the popups first, then in the window.
    function find(name) {
        return search(app.overlay, name) || search(app.contentItem, name)
    }
    function waitFor(name, timeout) {
        tryVerify(function () { return find(name) !== null }, timeout || 5000, "shows " + name)
        return find(name)
    }
    function waitGone(name, timeout) {
        tryVerify(function () { return find(name) === null }, timeout || 5000, "hides " + name)
    }
    function click(name) {
        const item = waitFor(name)
        tryVerify(function () { return item.enabled }, 5000, name + " is enabled")
        mouseClick(item)
        return item
    }
    function typeInto(name, text) {
        const field = waitFor(name)
        field.forceActiveFocus()
        field.selectAll()
        field.text = ""
        for (let i = 0; i < text.length; ++i)
            keyClick(text[i])
        return field
    }
    // The snack bar's text now ("" when none shows).
    function snackBarText() {
        const bar = search(app.overlay, "snackBar")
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
