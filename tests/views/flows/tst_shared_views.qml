import QtQuick
import QtQuick.Controls
import QtTest
import Halvex

// The small shared views: the loading dialog around work that succeeds or fails, the
// delete question, and LimitWidth's two kinds.
FlowCase {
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
