import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Halvex

// The root view: the application frame (title, theme, toasts) around the tabbed layout,
// with pages such as the login screen pushed above it.
ApplicationWindow {
    id: root
    objectName: "halvexApp"

    required property Providers providers

    width: 1200
    height: 800
    visible: true
    title: "Halvex"
    locale: Qt.locale("en_US")
    // Texts show as written, buttons included.
    font.capitalization: Font.MixedCase

    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.accent
    Material.background: Theme.surface
    Material.foreground: Theme.surfaceText
    Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }

    StackView {
        id: stack
        objectName: "rootStack"
        anchors.fill: parent
        initialItem: AppLayout {
            providers: root.providers
            items: [
                { label: "EVENTS", builder: eventsPage, fill: true },
                { label: "SETTINGS", builder: settingsPage }
            ]
        }
    }

    Component { id: eventsPage; EventsScreen { providers: root.providers } }
    Component { id: settingsPage; ConfigScreen { providers: root.providers } }

    Component.onCompleted: Navigation.stack = stack
    Component.onDestruction: if (Navigation.stack === stack) Navigation.stack = null

    Connections {
        target: Notices
        function onToastRequested(text) { toasts.show(text) }
    }

    ToastOverlay {
        id: toasts
        parent: Overlay.overlay
    }
}
