import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// The small shared views: the loading dialog around work that succeeds or fails, the
// delete question, and LimitWidth's two kinds.
FlowCase {
    id: sharedViews
    name: "SharedViews"

    Component { id: deleteQuestion; ConfirmDeleteDialog {} }
    Component {
        id: limited
        Item {
            width: 1000
            height: 300
            property alias scaled: scaledLimit
            property alias fixed: fixedLimit
            LimitWidth { id: scaledLimit; width: parent.width; value: 0.5; kind: LimitWidth.Scale; Item { implicitHeight: 10 } }
            LimitWidth { id: fixedLimit; width: parent.width; value: 600; kind: LimitWidth.Pixels; Item { implicitHeight: 10 } }
        }
    }

    Component { id: iconComponent; Icon { size: 24 } }

    // Symbols are the icon font's glyphs: the font is installed, a known name draws a glyph
    // of the asked size, and an unknown name draws nothing.
    function test_icons_come_from_the_icon_font() {
        verify(Qt.fontFamilies().indexOf("Material Icons") >= 0, "the icon font is installed")
        const names = ["usb", "pause", "cloudDownload", "print", "devices", "search", "back", "brokenImage"]
        for (let i = 0; i < names.length; ++i) {
            const icon = createTemporaryObject(iconComponent, sharedViews, { name: names[i] })
            verify(icon.known, names[i])
            const glyph = findChild(icon, "iconGlyph")
            compare(glyph.font.family, "Material Icons")
            verify(glyph.text.length > 0)
            verify(Math.abs(glyph.contentWidth - 24) <= 1, names[i] + " is " + glyph.contentWidth + " wide")
        }
        const unknown = createTemporaryObject(iconComponent, sharedViews, { name: "noSuchSymbol" })
        compare(findChild(unknown, "iconGlyph").text, "")
    }

    // WCAG contrast of the theme's pairs: text at least 4.5:1, controls at least 3:1.
    function luminance(c) {
        function channel(v) { return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }
    function contrast(a, b) {
        const la = luminance(a), lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }

    function test_theme_contrast_data() {
        return [
            { tag: "text on the surface", fg: Theme.surfaceText, bg: Theme.surface, min: 4.5 },
            { tag: "grey text on the surface", fg: Theme.grey, bg: Theme.surface, min: 4.5 },
            { tag: "grey text on the faint grey", fg: Theme.grey, bg: Theme.faintGrey, min: 4.5 },
            { tag: "text on the primary fill", fg: Theme.primaryText, bg: Theme.primary, min: 4.5 },
            { tag: "text on a filled accent button", fg: Theme.accentText, bg: Theme.accent, min: 4.5 },
            { tag: "accent text on the surface", fg: Theme.accent, bg: Theme.surface, min: 4.5 },
            { tag: "accent controls on the faint grey", fg: Theme.accent, bg: Theme.faintGrey, min: 3 },
            { tag: "text on the error fill", fg: Theme.errorText, bg: Theme.error, min: 4.5 },
            { tag: "error text on the surface", fg: Theme.error, bg: Theme.surface, min: 4.5 },
            { tag: "green text on the surface", fg: Theme.green, bg: Theme.surface, min: 4.5 },
            { tag: "kiosk orange on black", fg: Theme.primary, bg: "black", min: 4.5 },
        ]
    }

    function test_theme_contrast(data) {
        const ratio = contrast(Qt.color(data.fg), Qt.color(data.bg))
        verify(ratio >= data.min, data.tag + ": " + ratio.toFixed(2) + ":1")
    }

    function test_loading_dialog_closes_on_success_and_failure() {
        openApp()
        waitFor("tabs")
        let outcome = null
        DialogHost.showAsync(app.contentItem, Promise.resolve(42)).then(function (v) { outcome = v })
        tryVerify(function () { return outcome === 42 }, 5000)

        let failure = null
        let release = null
        const work = new Promise(function (resolve, reject) { release = reject })
        DialogHost.showAsync(app.contentItem, work).then(null, function (e) { failure = e })
        keyClick(Qt.Key_Escape)
        wait(200)
        compare(failure, null, "the work is still awaited")
        release("broken")
        tryVerify(function () { return failure === "broken" }, 5000, "the same error reaches the caller")
    }

    function test_delete_question() {
        openApp()
        waitFor("tabs")
        const answers = []
        DialogHost.ask(deleteQuestion, app.contentItem).then(function (v) { answers.push(v === true) })
        click("cancelButton")
        tryCompare(answers, "length", 1)
        DialogHost.ask(deleteQuestion, app.contentItem).then(function (v) { answers.push(v === true) })
        click("acceptButton")
        tryCompare(answers, "length", 2)
        compare(answers, [false, true])
    }

    function test_limit_width() {
        openApp()
        app.width = 1000
        const view = createTemporaryObject(limited, app.contentItem)
        tryCompare(view.scaled, "childWidth", 500)
        compare(view.fixed.childWidth, 600)
        app.width = 800
        tryCompare(view.scaled, "childWidth", 400)
        compare(view.fixed.childWidth, 600)
    }
}
