import QtQuick
import QtQuick.Dialogs

// The file pickers the printer configuration screen uses, behind one small interface that
// tests replace with an object of the same two functions:
//   saveFile(proposedName)   -> Promise of a path, or null when cancelled
//   openFiles(extension)     -> Promise of a list of paths (empty when cancelled)
Item {
    id: picker

    property var _resolve: null

    function _localPath(url) {
        const text = url.toString()
        return text.startsWith("file://") ? decodeURIComponent(text.substring(7)) : text
    }

    function saveFile(proposedName) {
        return new Promise(function (resolve) {
            picker._resolve = resolve
            saveDialog.selectedFile = "file:///" + proposedName
            saveDialog.open()
        })
    }

    function openFiles(extension) {
        return new Promise(function (resolve) {
            picker._resolve = resolve
            openDialog.nameFilters = ["*." + extension]
            openDialog.open()
        })
    }

    function _finish(value) {
        const resolve = _resolve
        _resolve = null
        if (resolve)
            resolve(value)
    }

    FileDialog {
        id: saveDialog
        fileMode: FileDialog.SaveFile
        nameFilters: ["*"]
        onAccepted: picker._finish(picker._localPath(selectedFile))
        onRejected: picker._finish(null)
    }

    FileDialog {
        id: openDialog
        fileMode: FileDialog.OpenFile
        onAccepted: picker._finish([picker._localPath(selectedFile)])
        onRejected: picker._finish([])
    }
}
