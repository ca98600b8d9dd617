import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The top bar of the main window and of the photo screens: the cloud account's state with
// its action, and the help button. It keeps no state of its own.
ToolBar {
    id: bar
    objectName: "appbar"

    property QtObject providers
    readonly property QtObject api: providers ? providers.pelloraApiController : null
    readonly property QtObject connectivity: providers ? providers.connectivity : null
    readonly property QtObject remoteConfig: providers ? providers.remoteConfig : null
    // On a page pushed above the tabs: a back arrow (backRequested) and the page's subject.
    property bool showBack: false
    property string title: ""
    signal backRequested()
    // A built-in help page for when the remote configuration names none.
    readonly property string builtInHelpUrl: "https://help.pellora.com/"

    readonly property bool online: connectivity !== null && connectivity.statusName === "online"
    // "offline", "loading", "failed", "signedOut" or "signedIn".
    readonly property string cloudState: {
        if (!online)
            return "offline"
        if (!api || api.userLoading)
            return "loading"
        if (api.userError !== "")
            return "failed"
        return api.user ? "signedIn" : "signedOut"
    }

    Material.foreground: Theme.primaryText
    implicitHeight: 56
    background: GradientBand {}

    onCloudStateChanged: if (cloudState === "failed" && api) console.warn("[cloud] Loading the user failed: " + api.userError)

    Component { id: loginScreen; LoginScreen {} }
    Component {
        id: logoutQuestion
        ConfirmDialog {
            objectName: "logoutDialog"
            title: "Logout?"
            text: "This will immediately disable all cloud based functionality. You can log back in at any time."
            cancelText: "Cancel"
            acceptText: "Logout"
            dismissible: false
        }
    }

    function helpUrl() {
        const url = remoteConfig ? remoteConfig.value("helpUrl") : undefined
        return typeof url === "string" && url !== "" ? url : builtInHelpUrl
    }

    function confirmLogout() {
        DialogHost.ask(logoutQuestion, bar).then(function (yes) {
            if (yes === true && bar.api)
                bar.api.logout()
        })
    }

    RowLayout {
        anchors.fill: parent
        anchors.rightMargin: 8
        spacing: 4
        IconButton {
            objectName: "backButton"
            visible: bar.showBack
            iconName: "back"
            tooltip: "Back"
            iconColor: Theme.primaryText
            onClicked: bar.backRequested()
        }
        Label {
            objectName: "appBarTitle"
            visible: bar.title !== ""
            text: bar.title
            color: Theme.primaryText
            font.pixelSize: 20
            font.weight: Font.Medium
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.leftMargin: bar.showBack ? 4 : 16
        }
        Item { Layout.fillWidth: true; visible: bar.title === "" }

        // The cloud state on a light backing: dark text on the gradient's pink end reads at
        // only 4:1, on this at over 12:1.
        Rectangle {
            objectName: "cloudStateBacking"
            color: Qt.rgba(1, 1, 1, 0.82)
            radius: height / 2
            implicitWidth: cloudRow.implicitWidth + 16
            implicitHeight: 36
            RowLayout {
                id: cloudRow
                anchors.centerIn: parent
                spacing: 0
                Label {
                    objectName: "cloudOffline"
                    visible: bar.cloudState === "offline"
                    text: "Can't reach Cloud"
                    color: Theme.primaryText
                }
                BusyIndicator {
                    objectName: "cloudLoading"
                    visible: bar.cloudState === "loading"
                    running: visible
                    Material.accent: Theme.primaryText
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                }
                Label {
                    objectName: "cloudError"
                    visible: bar.cloudState === "failed"
                    text: "Error"
                    color: Theme.primaryText
                }
                IconTextButton {
                    objectName: "loginButton"
                    flat: true
                    visible: bar.cloudState === "signedOut"
                    iconName: "login"
                    text: "Login"
                    onClicked: Navigation.push(loginScreen, { providers: bar.providers })
                }
                IconTextButton {
                    objectName: "logoutButton"
                    flat: true
                    visible: bar.cloudState === "signedIn"
                    iconName: "logout"
                    text: "Logout"
                    onClicked: bar.confirmLogout()
                }
            }
        }
        IconButton {
            objectName: "helpButton"
            iconName: "help"
            tooltip: "Help"
            iconColor: Theme.primaryText
            onClicked: DesktopOpener.openUrl(bar.helpUrl())
        }
    }
}
