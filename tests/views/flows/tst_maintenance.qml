import QtQuick
import QtTest

// The maintenance row: the data folder opens, "Reset Account" signs out after its question,
// and "Reset Halvex" deletes the data folder (and nothing beside it) and closes the window.
FlowCase {
    name: "Maintenance"

    function test_1_open_folder_and_reset_account() {
        openApp()
        openSettings()
        click("openPhotosDirectory")
        tryVerify(function () { return station.openedFolders().indexOf(station.dataFolder) >= 0 })

        verify(station.signIn())
        click("resetAccount")
        click("cancelButton")
        wait(300)
        verify(station.signedInAtCloud(), "Cancel keeps the account")
        click("resetAccount")
        click("acceptButton")
        waitSnackBar("Account reset successfully")
        verify(!station.signedInAtCloud())
        // Signed out already: still reported, nothing asked of the cloud.
        click("resetAccount")
        click("acceptButton")
        waitSnackBar("Account reset successfully")
    }

    function test_2_wipe_deletes_the_data_folder_and_closes() {
        openApp()
        openSettings()
        const beside = station.dataFolder + "-copies/EVT1/keep.jpg"
        station.writeFile(beside)
        station.writeFile(station.dataFolder + "/EVT1/photo.jpg")
        verify(station.signIn())
        click("resetHalvex")
        click("noButton")
        wait(300)
        verify(station.exists(station.dataFolder), "No keeps everything")
        click("resetHalvex")
        click("yesButton")
        tryVerify(function () { return station.closeRequests() === 1 }, 10000, "the window is asked to close")
        verify(!station.exists(station.dataFolder), "the data folder is gone")
        verify(station.exists(beside), "nothing outside the data folder is touched")
        verify(!station.signedInAtCloud(), "the installation signed out first")
    }
}
