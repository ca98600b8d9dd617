import QtQuick
import QtTest
import Halvex

// The hidden environment picker of the login screen: a double tap in the bottom left corner
// (a single one does nothing); "Close" changes nothing; "Staging" moves the cloud account
// to the staging address and forgets the stored login, and the login screen stays.
FlowCase {
    name: "Environment"

    Component { id: loginScreen; LoginScreen { providers: testProviders } }

    function test_environment_picker() {
        openApp()
        verify(station.signIn())
        verify(station.hasStoredLogin())
        Navigation.push(loginScreen)
        const corner = waitFor("environmentCorner")
        settle()
        mouseClick(corner)
        wait(600)
        compare(find("productionEntry"), null, "a single tap does nothing")

        mouseDoubleClickSequence(corner)
        waitFor("productionEntry")
        click("closeButton")
        waitGone("productionEntry")
        compare(testProviders.pelloraApiController.apiUrl, station.cloudUrl, "Close changes nothing")
        verify(station.hasStoredLogin())

        mouseDoubleClickSequence(corner)
        waitFor("stagingEntry")
        click("stagingEntry")
        tryCompare(testProviders.pelloraApiController, "apiUrl", station.stagingUrl)
        tryVerify(function () { return !station.hasStoredLogin() }, 5000, "the stored login is removed")
        verify(find("loginScreen") !== null, "the login screen stays open")
    }
}
