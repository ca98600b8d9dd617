import QtQuick
import QtQuick.Dialogs

// The file pickers the views use, behind one small interface that tests replace with an
// object of the same functions:
//   saveFile(proposedName)   -> Promise of a path, or null when cancelled
//   openFiles(extension)     -> Promise of a list of paths (empty when cancelled)
//   openFile(title, filters) -> Promise of the chosen file's URL, or null when cancelled
// Each dialog is made when it is asked for: a platform file dialog costs a noticeable
// start-up pause on some desktops, and most pickers are never opened.
Item {
    id: picker

    function _localPath(url) {
        const text = url.toString()
        return text.startsWith("file://") ? decodeURIComponent(text.substring(7)) : text
    }

    // Opens a dialog with `properties`; answers accepted(dialog) or `cancelled`.
    function _ask(properties, accepted, cancelled) {
        return new Promise(function (resolve) {
            const dialog = dialogComponent.createObject(picker, properties)
            let done = false
            function finish(value) {
                if (done)
                    return
                done = true
                resolve(value)
                dialog.destroy()
            }
            dialog.accepted.connect(function () { finish(accepted(dialog)) })
            dialog.rejected.connect(function () { finish(cancelled) })
            dialog.open()
        })
    }

    function saveFile(proposedName) {
        return _ask({ fileMode: FileDialog.SaveFile, nameFilters: ["*"], selectedFile: "file:///" + proposedName },
                    function (d) { return picker._localPath(d.selectedFile) }, null)
    }

    function openFiles(extension) {
        return _ask({ fileMode: FileDialog.OpenFile, nameFilters: ["*." + extension] },
                    function (d) { return [picker._localPath(d.selectedFile)] }, [])
    }

    function openFile(title, nameFilters) {
        return _ask({ fileMode: FileDialog.OpenFile, title: title, nameFilters: nameFilters },
                    function (d) { return d.selectedFile }, null)
    }

    Component {
        id: dialogComponent
        FileDialog {}
    }
}
