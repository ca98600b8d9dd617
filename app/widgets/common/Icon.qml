import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A small symbol by name, drawn from the font's symbol glyphs.
Item {
    id: icon
    property string name
    property real size: 20
    property color color: Material.foreground

    readonly property var glyphs: ({
        "help": "?", "login": "\u279C", "logout": "\u238B", "refresh": "\u27F3", "print": "\u25A4",
        "devices": "\u25A3", "usb": "\u03A8", "wifi": "\u25E0", "cable": "\u2301", "hub": "\u229B",
        "pause": "\u2016", "play": "\u25B6", "add": "+", "check": "\u2713", "close": "\u2715",
        "error": "\u2716", "warning": "\u26A0", "info": "\u2139", "settings": "\u2699", "folder": "\u2750",
        "personOff": "\u2298", "restart": "\u21BA", "globe": "\u2641", "lock": "\u26BF", "lockOpen": "\u2610",
        "delete": "\u232B", "edit": "\u270E", "pin": "#", "copy": "\u274F", "network": "\u21C5",
        "security": "\u2690", "addCircle": "\u2295", "book": "\u2637", "download": "\u21E9",
        "openInNew": "\u2197", "autoDelete": "\u267B", "back": "\u2190", "chevronLeft": "\u2039",
        "chevronRight": "\u203A", "eye": "\u25C9", "eyeOff": "\u25CE", "search": "\u2315", "bulb": "\u2600",
        "printer": "\u25A4", "gear": "\u2699", "kiosk": "\u25AD"
    })

    readonly property bool drawn: name === "lock" || name === "lockOpen"

    implicitWidth: drawn ? size : glyph.implicitWidth
    implicitHeight: drawn ? size : glyph.implicitHeight

    Label {
        id: glyph
        anchors.centerIn: parent
        visible: !icon.drawn
        text: icon.glyphs[icon.name] !== undefined ? icon.glyphs[icon.name] : "\u2022"
        font.pixelSize: icon.size
        color: icon.color
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    // A padlock: the shackle closed ("lock") or lifted ("lockOpen").
    Item {
        visible: icon.drawn
        anchors.centerIn: parent
        width: icon.size * 0.7
        height: icon.size * 0.85
        Rectangle {
            x: parent.width * 0.18
            y: icon.name === "lockOpen" ? -parent.height * 0.12 : 0
            width: parent.width * 0.64
            height: parent.height * 0.8
            radius: width / 2
            color: "transparent"
            border.width: Math.max(1.5, icon.size / 10)
            border.color: icon.color
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.height * 0.55
            radius: 2
            color: icon.color
        }
    }
}
