import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A small symbol by name, drawn from the font's symbol glyphs.
Label {
    id: icon
    property string name
    property real size: 20

    readonly property var glyphs: ({
        "help": "?", "login": "\u279C", "logout": "\u238B", "refresh": "\u27F3", "print": "\u2399",
        "devices": "\u25A3", "usb": "\u2B8C", "wifi": "\u25E0", "cable": "\u2301", "hub": "\u2388",
        "pause": "\u2016", "play": "\u25B6", "add": "+", "check": "\u2713", "close": "\u2715",
        "error": "\u2716", "warning": "\u26A0", "info": "\u2139", "settings": "\u2699", "folder": "\u2750",
        "personOff": "\u2298", "restart": "\u21BA", "globe": "\u2641", "lock": "\u26BF", "lockOpen": "\u2610",
        "delete": "\u2421", "edit": "\u270E", "pin": "#", "copy": "\u2398", "network": "\u2316",
        "security": "\u26E8", "addCircle": "\u2295", "book": "\u2637", "download": "\u2913",
        "openInNew": "\u2197", "autoDelete": "\u231B", "back": "\u2190", "chevronLeft": "\u2039",
        "chevronRight": "\u203A", "eye": "\u25C9", "eyeOff": "\u25CE", "search": "\u2315", "bulb": "\u2600",
        "printer": "\u2399", "gear": "\u2699"
    })

    text: glyphs[name] !== undefined ? glyphs[name] : "\u2022"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
