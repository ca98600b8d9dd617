import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A symbol by name, drawn from the Material Icons font (installed with the other
// dependencies). Every view draws its symbols through this one view.
Item {
    id: icon
    property string name
    property real size: 20
    property color color: Material.foreground

    // The font's code points of the names the views use.
    readonly property var codepoints: ({
        "help": 0xe887, "login": 0xea77, "logout": 0xe9ba, "refresh": 0xe5d5, "print": 0xe8ad,
        "printer": 0xe8ad, "devices": 0xe1b1, "usb": 0xe1e0, "wifi": 0xe63e, "cable": 0xefe6,
        "hub": 0xe9f4, "pause": 0xe034, "play": 0xe037, "add": 0xe145, "remove": 0xe15b,
        "check": 0xe5ca, "close": 0xe5cd, "error": 0xe000, "warning": 0xe002, "info": 0xe88e,
        "settings": 0xe8b8, "gear": 0xe8b8, "folder": 0xe2c7, "personOff": 0xe510, "restart": 0xf053,
        "globe": 0xe80b, "lock": 0xe897, "lockOpen": 0xe898, "delete": 0xe872, "edit": 0xe3c9,
        "pin": 0xf045, "copy": 0xe14d, "network": 0xeb2f, "security": 0xe32a, "addCircle": 0xe147,
        "book": 0xea19, "download": 0xf090, "upload": 0xf09b, "openInNew": 0xe89e,
        "autoDelete": 0xea4c, "back": 0xe5c4, "chevronLeft": 0xe5cb, "chevronRight": 0xe5cc,
        "firstPage": 0xe5dc, "lastPage": 0xe5dd, "expandMore": 0xe5cf, "expandLess": 0xe5ce,
        "eye": 0xe8f4, "eyeOff": 0xe8f5, "search": 0xe8b6, "bulb": 0xe0f0, "kiosk": 0xea12,
        "brokenImage": 0xe3ad, "cloud": 0xe2bd, "cloudOff": 0xe2c1, "cloudDownload": 0xe2c0,
        "cloudSync": 0xeb5a, "photo": 0xe410, "phone": 0xe325, "camera": 0xe3af, "star": 0xe838,
        "event": 0xe878, "list": 0xe896, "dragHandle": 0xe25d, "inbox": 0xe156, "tune": 0xe429,
        "save": 0xe161, "schedule": 0xe8b5, "checkCircle": 0xe86c, "view": 0xe8f4, "empty": 0xe14b,
        "photoLibrary": 0xe413, "pool": 0xe8ef, "sizes": 0xe433, "layers": 0xe53b, "queue": 0xe03c,
        "blank": 0xe835, "block": 0xe14b, "pending": 0xef64, "done": 0xe876, "printDisabled": 0xe9cf,
        "folderOpen": 0xe2c8, "image": 0xe3f4, "video": 0xe04b, "cloudQueue": 0xe2c2, "menu": 0xe5d2,
        "tv": 0xe333, "fullscreen": 0xe5d0
    })

    readonly property bool known: codepoints[name] !== undefined

    implicitWidth: size
    implicitHeight: size

    Text {
        objectName: "iconGlyph"
        anchors.centerIn: parent
        text: icon.known ? String.fromCodePoint(icon.codepoints[icon.name]) : ""
        font.family: "Material Icons"
        font.pixelSize: icon.size
        color: icon.color
        renderType: Text.QtRendering
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
