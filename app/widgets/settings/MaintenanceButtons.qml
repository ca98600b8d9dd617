import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The maintenance row: network diagnostics (debug mode), the data folder, resetting the
// cloud account and wiping all data.
Flow {
    id: row
    property QtObject providers
    readonly property QtObject printController: providers ? providers.printController : null
    readonly property QtObject api: providers ? providers.pelloraApiController : null
    readonly property bool debugMode: printController ? printController.debugMode : false

    spacing: 12
    // Centred: the row's buttons sit in the middle of each line.
    leftPadding: Math.max(0, (width - childrenWidth) / 2)
    readonly property real childrenWidth: {
        let w = 0
        let n = 0
        for (let i = 0; i < children.length; ++i) {
            if (children[i].visible && children[i].width > 0) {
                w += children[i].width
                ++n
            }
        }
        return Math.min(width, w + Math.max(0, n - 1) * spacing)
    }

    Component { id: diagnosticsDialog; NetworkDiagnosticsDialog {} }
    Component {
        id: resetAccountQuestion
        ConfirmDialog {
            objectName: "resetAccountDialog"
            title: "Reset Account?"
            text: "This will log you out and clear cloud sync data. Your printer settings will be preserved."
            cancelText: "Cancel"
            acceptText: "Reset"
        }
    }
    Component { id: wipeQuestion; WipeDataDialog {} }

    function resetAccount() {
        DialogHost.ask(resetAccountQuestion, row).then(function (yes) {
            if (yes !== true || !row.api)
                return
            Promise.resolve(row.api.logout()).then(function () {
                Notices.showSnackBar("Account reset successfully", false, 0)
            }, function (error) {
                Notices.showSnackBar("Reset failed: " + error, false, 0)
            })
        })
    }

    IconTextButton {
        objectName: "networkDiagnosticsButton"
        visible: row.debugMode
        highlighted: true
        iconName: "network"
        text: "Network Diagnostics"
        onClicked: DialogHost.ask(diagnosticsDialog, row, { providers: row.providers })
    }
    IconTextButton {
        objectName: "openPhotosDirectory"
        highlighted: true
        iconName: "folderOpen"
        text: "Open Photos Directory"
        onClicked: {
            if (!DesktopOpener.openFolder(row.providers ? String(row.providers.directory) : ""))
                Notices.showSnackBar("Could not open folder", false, 4000)
        }
    }
    IconTextButton {
        objectName: "resetAccount"
        flat: false
        Material.background: Theme.surface
        Material.foreground: Theme.accent
        iconName: "personOff"; text: "Reset Account"
        onClicked: row.resetAccount()
    }
    IconTextButton {
        objectName: "resetHalvex"
        Material.background: Theme.surface
        Material.foreground: Theme.accent
        iconName: "restart"
        text: "Reset Halvex"
        onClicked: DialogHost.ask(wipeQuestion, row, { providers: row.providers })
    }
}
