import QtQuick
import QtTest
import Halvex

// The manual device dialog: a bad address refused under the field, the connection test
// against the fake companion device (found, answering an error, not listening), and the
// device that "Add Device" answers.
FlowCase {
    name: "ManualDevice"

    Component { id: dialogComponent; ManualDeviceDialog { providers: testProviders } }

    function openDialog() {
        openApp()
        waitFor("tabs")
        let answer = { done: false, value: undefined }
        DialogHost.ask(dialogComponent, app.contentItem).then(function (v) {
            answer.done = true
            answer.value = v
        })
        waitFor("addressField")
        return answer
    }

    // The result box's text once the test has ended.
    function resultText() {
        const t = find("testResultText")
        return t ? t.text : ""
    }
    function waitResult(text) {
        tryVerify(function () { return resultText() === text }, 10000, "result \"" + text + "\", shown: " + resultText())
    }

    function test_bad_then_good_address_and_the_connection_test() {
        const answer = openDialog()
        click("testConnection")
        compare(waitFor("addressHelper").text, "Please enter an IP address")
        typeInto("addressField", "127.0.0")
        click("testConnection")
        compare(find("addressHelper").text, "Invalid IP address format")
        compare(find("testResult"), null, "an invalid address is not tested")
        typeInto("addressField", "127.0.0.1:70000")
        click("addDeviceButton")
        compare(find("addressHelper").text, "Invalid port number")
        verify(!answer.done, "Add Device refuses an invalid address")

        typeInto("addressField", "127.0.0.1:" + station.devicePort)
        click("testConnection")
        waitResult("Connection successful! Device found at 127.0.0.1:" + station.devicePort)

        station.setDeviceConnectable(false)
        click("testConnection")
        waitResult("Device responded with error (503)")

        const closed = station.closedPort()
        typeInto("addressField", "127.0.0.1:" + closed)
        click("testConnection")
        tryVerify(function () { return resultText().indexOf("Could not connect: ") === 0 }, 10000, resultText())
        verify(resultText().indexOf("Exception: ") < 0)

        typeInto("addressField", "127.0.0.1:" + station.devicePort)
        click("addDeviceButton")
        tryVerify(function () { return answer.done }, 5000)
        compare(answer.value.id, "manual-127.0.0.1-" + station.devicePort)
        compare(answer.value.host, "127.0.0.1")
        compare(answer.value.port, station.devicePort)
        compare(answer.value.autoRemove, false)
        compare(answer.value.connection, "wireless")
        compare(answer.value.isLinkLocal, false)
    }

    function test_cancel_answers_nothing() {
        const answer = openDialog()
        typeInto("addressField", "192.168.1.100")
        click("cancelButton")
        tryVerify(function () { return answer.done }, 5000)
        compare(answer.value, undefined)
    }
}
