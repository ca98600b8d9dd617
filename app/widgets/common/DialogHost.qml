pragma Singleton
import QtQuick

// Opening dialogs that answer: ask() creates the dialog from its component above the given
// item, opens it and answers a Promise of the value it answered with (undefined when it
// was closed without an answer). A dialog answers by calling its answer(value).
QtObject {
    function ask(component, parentItem, properties) {
        return new Promise(function (resolve, reject) {
            const dialog = component.createObject(parentItem, properties || {})
            if (!dialog) {
                reject(new Error(component.errorString()))
                return
            }
            let answered = false
            let value = undefined
            dialog.answered.connect(function (v) {
                answered = true
                value = v
                dialog.close()
            })
            dialog.closed.connect(function () {
                resolve(answered ? value : undefined)
                // A dialog closed because its window went away is already being destroyed.
                if (typeof dialog.destroy === "function")
                    dialog.destroy()
            })
            dialog.open()
        })
    }

    // Shows the loading dialog while the work runs and answers its outcome: the value, or
    // the same error. work is a Promise or a controller's operation (a thenable).
    function showAsync(parentItem, work) {
        const component = Qt.createComponent("LoadingDialog.qml")
        const dialog = component.createObject(parentItem)
        dialog.open()
        function done() {
            if (dialog) {
                dialog.close()
                dialog.destroy()
            }
        }
        return Promise.resolve(work).then(function (v) {
            done()
            return v
        }, function (e) {
            done()
            throw e
        })
    }
}
