import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex
import "../widgets"

// The root view: the application frame around the tabbed layout.
ApplicationWindow {
    id: root

    required property Providers providers

    width: 1200
    height: 800
    visible: true
    title: "Halvex"

    Material.theme: Material.Light
    Material.primary: "#FF8800"
    Material.accent: "#E91E63"
    Material.background: "white"
    Material.foreground: "#212121"

    AppLayout {
        anchors.fill: parent
        providers: root.providers
        items: [
            { label: "EVENTS" },
            { label: "SETTINGS" }
        ]
    }
}
