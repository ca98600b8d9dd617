import QtQuick
import QtTest

// Debug mode shows the web server card; setting a PIN makes the API ask for it, changing
// and removing it follow, and input that is not a PIN never reaches the server.
FlowCase {
    name: "WebPin"

    function test_set_change_and_remove_the_pin() {
        openApp()
        openSettings()
        compare(waitFor("pinStatus").text, "No PIN set - anyone on the network can access")
        verify(station.webStatus("/api/printers") !== 401)

        click("pinButton")
        waitFor("pinField")
        typeInto("pinField", "12")
        compare(find("pinError").text, "PIN must be at least 4 digits")
        click("saveButton")
        verify(find("pinField") !== null, "Save does nothing with three digits or fewer")
        typeInto("pinField", "12a")
        compare(find("pinError").text, "PIN must contain only numbers")
        typeInto("pinField", "12345678")
        compare(find("pinField").text, "123456", "a seventh character cannot be typed")
        typeInto("pinField", "1234")
        click("saveButton")
        waitGone("pinField")
        waitSnackBar("PIN set successfully")
        tryCompare(find("pinStatus"), "text", "PIN enabled (4 digits)")
        compare(station.webStatus("/api/printers"), 401)
        verify(station.webStatus("/api/printers", "1234") !== 401)

        click("pinButton")
        compare(waitFor("pinField").text, "", "the dialog opens empty: the PIN is never shown")
        typeInto("pinField", "98765")
        click("saveButton")
        waitSnackBar("PIN updated successfully")
        tryCompare(find("pinStatus"), "text", "PIN enabled (5 digits)")
        compare(station.webStatus("/api/printers", "1234"), 401)
        verify(station.webStatus("/api/printers", "98765") !== 401)

        click("removePinButton")
        click("cancelButton")
        wait(200)
        compare(station.webStatus("/api/printers"), 401, "Cancel keeps the PIN")
        click("removePinButton")
        click("acceptButton")
        waitSnackBar("PIN removed")
        tryCompare(find("pinStatus"), "text", "No PIN set - anyone on the network can access")
        verify(station.webStatus("/api/printers") !== 401)
    }
}
