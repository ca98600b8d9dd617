import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// Texts that read too faintly before, measured from the pixels the window draws: each
// stands out from what lies behind it at 4.5:1 or more.
FlowCase {
    name: "RealContrast"
    appWidth: 1024
    appHeight: 600

    // The app bar in a given cloud state, laid over the window's top.
    Component {
        id: barWithState
        PelloraAppBar {
            id: stateBar
            property string connection: "online"
            width: parent ? parent.width : 1024
            z: 100
            providers: QtObject {
                property QtObject connectivity: QtObject { property string statusName: stateBar.connection }
                property QtObject pelloraApiController: QtObject {
                    property bool userLoading: false
                    property string userError: ""
                    property var user: null
                }
                property QtObject remoteConfig: null
            }
        }
    }
    function readable(item, what) {
        waitForRendering(item)
        const drawn = station.renderedContrast(item)
        verify(drawn.ratio >= 4.5, what + ": " + JSON.stringify(drawn))
    }

    function test_app_bar_states_data() {
        return [{ tag: "Can't reach Cloud", connection: "noNetwork", name: "cloudOffline" },
                { tag: "Login", connection: "online", name: "loginButton" }]
    }
    function test_app_bar_states(data) {
        openApp()
        const bar = createTemporaryObject(barWithState, app.contentItem, { connection: data.connection })
        const item = search(bar, data.name)
        verify(item !== null, data.name + " shows")
        // The label's own box, at the pink end of the gradient.
        readable(item.contentItem ? item.contentItem : item, data.tag)
    }

    function test_pool_dialog_printer_state() {
        openApp()
        const c = Qt.createComponent("qrc:/Halvex/widgets/printer_setup/PoolConfigDialog.qml")
        verify(c.status === Component.Ready, c.errorString())
        const dialog = createTemporaryObject(c, app.contentItem, { printers: testProviders.printController.printers })
        dialog.show(null)
        tryCompare(dialog, "opened", true)
        const ready = waitFor("printerStatusText_halvex_photo")
        compare(ready.text, "Ready")
        readable(ready, "Ready")
        dialog.close()
    }

    function test_web_server_card_without_pin() {
        openApp()
        testProviders.printController.debugMode = true
        openSettings()
        const status = waitFor("pinStatus", 10000)
        ensureVisible(status)
        compare(status.text, "No PIN set - anyone on the network can access")
        readable(status, "No PIN set")
        const notice = waitFor("noPinNoticeText")
        readable(notice, "the no-PIN notice")
        testProviders.printController.debugMode = false
    }
}
