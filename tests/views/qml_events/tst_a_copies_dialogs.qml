import QtQuick
import QtQuick.Controls
import QtTest
import Halvex
import HalvexTest

// Both copies questions answer as the operator and the guest expect.
Item {
    id: root
    width: 800
    height: 600

    CopiesDialog { id: copies }
    KioskCopiesDialog { id: kiosk }

    TestCase {
        name: "CopiesDialogs"
        when: windowShown

        function find(name) { return TestRig.find(root, name) }

        function test_operatorDialog_data() {
            return [
                { tag: "preset", typed: "1", answer: 1, open: false },
                { tag: "many", typed: "250", answer: 250, open: false },
                { tag: "zero stays", typed: "0", answer: "pending", open: true },
                { tag: "empty cancels", typed: "", answer: null, open: false },
                { tag: "too long cancels", typed: "99999999999999999999", answer: null, open: false },
            ]
        }
        function test_operatorDialog(data) {
            const result = { answer: "pending" }
            copies.showCopiesDialog().then(function(value) { result.answer = value })
            tryCompare(copies, "opened", true)
            const field = find("copiesField")
            compare(field.text, "1", "preset to 1")
            field.text = data.typed
            mouseClick(find("copiesPrint"))
            if (data.open) {
                wait(100)
                verify(copies.opened, "the dialog stays open")
                compare(field.text, data.typed, "and unchanged")
                compare(result.answer, "pending")
                copies.close()
                tryVerify(function() { return result.answer === null })
                return
            }
            tryCompare(copies, "opened", false)
            tryVerify(function() { return result.answer === data.answer }, 2000, "answer " + result.answer)
        }

        function test_operatorDialogDropsLetters() {
            copies.showCopiesDialog()
            tryCompare(copies, "opened", true)
            const field = find("copiesField")
            field.text = ""
            field.forceActiveFocus()
            keyClick(Qt.Key_3)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_4)
            compare(field.text, "34")
            copies.close()
        }

        function test_outsideTapAnswersNothing() {
            let answer = "pending"
            copies.showCopiesDialog().then(function(value) { answer = value })
            tryCompare(copies, "opened", true)
            mouseClick(root, 5, 5)
            tryCompare(copies, "opened", false)
            tryVerify(function() { return answer === null })

            let kioskAnswer = "pending"
            kiosk.showKioskCopiesDialog().then(function(value) { kioskAnswer = value })
            tryCompare(kiosk, "opened", true)
            mouseClick(root, 5, 5)
            tryVerify(function() { return kioskAnswer === null })
        }

        function test_kioskDialogStaysWithinOneToTen() {
            let answer = "pending"
            kiosk.showKioskCopiesDialog().then(function(value) { answer = value })
            tryCompare(kiosk, "opened", true)
            const plus = find("kioskCopiesPlus")
            const minus = find("kioskCopiesMinus")
            const print = find("kioskCopiesPrint")
            compare(kiosk.count, 1)
            verify(!minus.enabled, "minus is off at 1")
            mouseClick(minus)
            compare(kiosk.count, 1)
            for (let i = 0; i < 12; ++i)
                mouseClick(plus)
            compare(kiosk.count, 10)
            verify(!plus.enabled, "plus is off at 10")
            compare(print.text, "Print 10")
            mouseClick(minus)
            compare(print.text, "Print 9")
            mouseClick(print)
            tryVerify(function() { return answer === 9 })

            kiosk.showKioskCopiesDialog().then(function(value) { answer = value })
            tryCompare(kiosk, "opened", true)
            compare(kiosk.count, 1, "starts at 1 again")
            mouseClick(find("kioskCopiesCancel"))
            tryVerify(function() { return answer === null })
        }
    }
}
