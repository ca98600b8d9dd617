import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The SETTINGS tab: the quick start guide, the printer and device cards, print pools, the
// kiosk, auto-delete, maintenance, help links, the web server card in debug mode, and the
// footer with the version (five taps switch debug mode) and the update notice.
LimitWidth {
    id: screen
    objectName: "configScreen"

    property QtObject providers
    readonly property QtObject printController: providers ? providers.printController : null
    readonly property QtObject remoteConfig: providers ? providers.remoteConfig : null
    readonly property var packageInfo: providers ? providers.packageInfo : null

    readonly property bool quickStartSeen: printController ? printController.quickStartSeen : false
    readonly property bool debugMode: printController ? printController.debugMode : false
    // The operator re-opened the guide after dismissing it.
    property bool showQuickStart: false

    readonly property string builtInSetupGuideUrl: "https://help.pellora.com/article/halvex-setup-guide"
    readonly property string versionText: packageInfo ? packageInfo.version + "." + packageInfo.buildNumber : ""

    value: 0.9166667
    kind: LimitWidth.Scale

    function remoteString(key) {
        const v = remoteConfig ? remoteConfig.value(key) : undefined
        return typeof v === "string" ? v : ""
    }

    function openLink(url) {
        if (!DesktopOpener.openUrl(url))
            Notices.showSnackBar("Could not open link", false, 4000)
    }

    function dismissQuickStart() {
        if (printController)
            printController.quickStartSeen = true
        showQuickStart = false
    }
    function showQuickStartGuide() { showQuickStart = true }

    property VersionTaps taps: VersionTaps {}
    function handleVersionTap() {
        const outcome = taps.tap(debugMode)
        if (outcome.kind === "toggle") {
            if (printController)
                printController.debugMode = !debugMode
            Notices.showSnackBar(outcome.message, false, outcome.duration)
        } else if (outcome.kind === "countdown") {
            Notices.clearSnackBars()
            Notices.showSnackBar(outcome.message, false, outcome.duration)
        }
    }

    // Any page that is open reaches over the layout: content width without the insets.
    ColumnLayout {
        id: page
        spacing: 0

        Item { implicitHeight: 16 }

        // 1. The quick start guide.
        QuickStartGuide {
            objectName: "quickStartGuide"
            visible: !screen.quickStartSeen || screen.showQuickStart
            showCompleted: screen.quickStartSeen && screen.showQuickStart
            onDismiss: screen.dismissQuickStart()
            onOpenLink: (url) => screen.openLink(url)
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
        }
        Item { implicitHeight: 16; visible: !screen.quickStartSeen || screen.showQuickStart }

        // 2. Printers and devices: side by side from 800 pixels of content on.
        GridLayout {
            id: cards
            objectName: "deviceCards"
            readonly property bool sideBySide: width >= 800
            columns: sideBySide ? 2 : 1
            columnSpacing: 16
            rowSpacing: 16
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            PrintersCard {
                objectName: "printersCard"
                providers: screen.providers
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
            }
            DevicesCard {
                objectName: "devicesCard"
                providers: screen.providers
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
            }
        }

        // 3. Print pools.
        Item { implicitHeight: 16 }
        PoolStatusWidget {
            objectName: "poolStatusWidget"
            providers: screen.providers
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
        }
        Item { implicitHeight: 16 }

        // 4. The kiosk, pushed on the root view's stack.
        KioskSettingsCard {
            objectName: "kioskSettingsCard"
            providers: screen.providers
            stackView: Navigation.stack
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
        }
        Item { implicitHeight: 16 }

        // 5. Auto-delete.
        AutoDeleteCard {
            objectName: "autoDeleteCard"
            providers: screen.providers
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
        }
        Item { implicitHeight: 24 }

        // 6. Maintenance.
        MaintenanceButtons {
            objectName: "maintenanceButtons"
            providers: screen.providers
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
        }
        Item { implicitHeight: 24 }

        // 7. Help links.
        ColumnLayout {
            objectName: "helpLinks"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 4
            IconTextButton {
                objectName: "setupGuideLink"
                flat: true
                Material.foreground: Theme.grey
                iconName: "help"
                trailingIconName: "openInNew"
                text: "Need more help? View full setup guide"
                onClicked: {
                    const url = screen.remoteString("setupGuideUrl")
                    screen.openLink(url ? url : screen.builtInSetupGuideUrl)
                }
            }
            IconTextButton {
                objectName: "reopenQuickStart"
                visible: screen.quickStartSeen && !screen.showQuickStart
                flat: true
                Material.foreground: Theme.accent
                iconName: "book"
                text: "View Step-by-Step Setup Guide"
                onClicked: screen.showQuickStartGuide()
            }
        }
        Item { implicitHeight: 24 }

        // 8. Debug mode only: the web server.
        WebServerCard {
            objectName: "webServerCard"
            visible: screen.debugMode
            providers: screen.providers
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
        }
        Item { implicitHeight: 16; visible: screen.debugMode }

        // 9. Divider and footer.
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            implicitHeight: Theme.dividerThickness
            color: Theme.divider
        }
        RowLayout {
            objectName: "footer"
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 8
            spacing: 16
            Label {
                objectName: "versionText"
                text: screen.packageInfo ? screen.packageInfo.version + " (Build " + screen.packageInfo.buildNumber + ")" : ""
                color: Theme.grey
                font.pixelSize: 12
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    onClicked: screen.handleVersionTap()
                }
            }
            IconTextButton {
                id: updateNotice
                objectName: "updateNotice"
                readonly property string label: ViewRules.updateNoticeLabel(screen.remoteString("currentAppVersion"), screen.versionText)
                visible: label !== ""
                flat: true
                Material.foreground: Theme.darkOrange
                iconName: "download"
                text: label
                onClicked: {
                    const url = screen.remoteString("updateUrl")
                    if (url)
                        screen.openLink(url)
                }
            }
        }
        Item { implicitHeight: 16 }
    }
}
