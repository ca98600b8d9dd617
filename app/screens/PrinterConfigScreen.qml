import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The full-page editor of one printer's setup: which sizes are on for normal and strip
// printing, the driver options and print adjustments of each, and the two auto-rotate flags.
// Everything is edited in a buffer; only "Save All" (Ctrl+S) writes the printer's stores.
//
//     PrinterConfigScreen { providers: ...; printerName: "DNP_DS620"; printerStatus: "connected" }
//
// The page never closes by itself: call requestClose() for every request to leave; it
// emits closed() once leaving is allowed (the owner then pops the page).
FocusScope {
    id: screen
    objectName: "printerConfigScreen"

    property QtObject providers
    property string printerName
    // The printer's status when the screen was opened: "connected", "disconnected",
    // "printing" or "error"; it is not followed afterwards.
    property string printerStatus: "connected"
    // saveFile(name) -> Promise<path|null>, openFiles(extension) -> Promise<[path]>
    property var filePicker: defaultFilePicker

    signal closed()

    readonly property alias editor: configEditor
    readonly property bool _debugMode: providers && providers.printController
                                       ? !!providers.printController.debugMode : false
    property bool _alive: true

    Component.onCompleted: {
        configEditor.load()
        forceActiveFocus()
    }
    Component.onDestruction: _alive = false

    PrinterConfigEditor {
        id: configEditor
        printerName: screen.printerName
        printController: screen.providers ? screen.providers.printController : null
        remoteConfig: screen.providers ? screen.providers.remoteConfig : null
        database: screen.providers ? screen.providers.database : null
        onSaved: screen._snack("Settings saved", 2000)
        onExportFinished: function (ok, message) {
            if (ok)
                screen._snack(message, 2000)
            else
                screen._alert("Export Failed", message)
        }
        onResetFinished: function (ok, message) {
            if (ok)
                screen._snack(message, 3000)
            else
                screen._alert("Reset Failed", message)
        }
    }

    PlatformFilePicker { id: defaultFilePicker }
    VisualMarginAdjustDialog { id: marginEditorDialog }

    Shortcut {
        sequence: "Ctrl+S"
        context: Qt.WindowShortcut
        enabled: screen.visible
        onActivated: configEditor.saveChanges()
    }

    // --- flows ------------------------------------------------------------------------

    // Answers whether the screen may close; asks when there are unsaved changes.
    function _onWillPop() {
        if (!configEditor.hasUnsavedChanges)
            return Promise.resolve(true)
        return _ask("Unsaved Changes", "You have unsaved changes. Do you want to discard them?", "Cancel", "Discard")
    }

    function requestClose() {
        return _onWillPop().then(function (ok) {
            if (ok && screen._alive)
                screen.closed()
            return ok
        })
    }

    function _exportConfig() {
        filePicker.saveFile(configEditor.exportFileName).then(function (path) {
            if (path && screen._alive)
                configEditor.exportConfig(path)
        })
    }

    // One file to its end (its alert closed), then the next.
    function _importOne(path) {
        const done = _once(configEditor.importFinished, function (p) { return p === path })
        configEditor.importFile(path)
        return done.then(function (args) {
            if (!screen._alive)
                return
            const title = args[1], message = args[2], applied = args[3]
            return screen._alert(title, message).then(function () {
                if (applied && screen._alive)
                    configEditor.load()
            })
        })
    }

    function _importConfig() {
        // An import reloads the buffer: unsaved edits are not dropped without asking.
        _onWillPop().then(function (ok) {
            if (!ok || !screen._alive)
                return []
            return screen.filePicker.openFiles("pcfg")
        }).then(function (paths) {
            let chain = Promise.resolve()
            for (const path of (paths || []))
                chain = chain.then(function () { return screen._alive ? screen._importOne(path) : undefined })
            return chain
        })
    }

    function _resetToCdnDefaults() {
        _ask("Reset to CDN Defaults?",
             "This will clear all local settings for \"" + printerName + "\" and reload from CDN.",
             "Cancel", "Reset").then(function (ok) {
            if (ok && screen._alive)
                configEditor.resetToCdnDefaults()
        })
    }

    // --- small dialogs ----------------------------------------------------------------

    function _once(signal, test) {
        return new Promise(function (resolve) {
            function handler() {
                const args = Array.prototype.slice.call(arguments)
                if (test && !test.apply(null, args))
                    return
                signal.disconnect(handler)
                resolve(args)
            }
            signal.connect(handler)
        })
    }

    // An alert with one "Close" button; resolves when closed.
    function _alert(title, message) {
        return new Promise(function (resolve) {
            alertDialog.title = title
            alertDialog.message = message
            alertDialog.resolve = resolve
            alertDialog.open()
        })
    }

    // A question with two buttons; resolves true only for the second one (dismissing: false).
    function _ask(title, message, cancelText, confirmText) {
        return new Promise(function (resolve) {
            questionDialog.title = title
            questionDialog.message = message
            questionDialog.cancelText = cancelText
            questionDialog.confirmText = confirmText
            questionDialog.answer = false
            questionDialog.resolve = resolve
            questionDialog.open()
        })
    }

    function _snack(text, duration) {
        if (!_alive)
            return
        snackBar.text = text
        snackBar.visible = true
        snackTimer.interval = duration
        snackTimer.restart()
    }

    Dialog {
        id: alertDialog
        objectName: "alertDialog"
        property string message
        property var resolve: null
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(440, parent ? parent.width - 32 : 440)
        Label {
            objectName: "alertMessage"
            width: parent.width
            text: alertDialog.message
            wrapMode: Text.WordWrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "alertClose"
                text: "Close"
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onClosed: {
            const resolve = alertDialog.resolve
            alertDialog.resolve = null
            if (resolve)
                resolve()
        }
    }

    Dialog {
        id: questionDialog
        objectName: "questionDialog"
        property string message
        property string cancelText
        property string confirmText
        property bool answer: false
        property var resolve: null
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(440, parent ? parent.width - 32 : 440)
        Label {
            width: parent.width
            text: questionDialog.message
            wrapMode: Text.WordWrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "questionCancel"
                text: questionDialog.cancelText
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "questionConfirm"
                text: questionDialog.confirmText
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: answer = true
        onClosed: {
            const resolve = questionDialog.resolve
            questionDialog.resolve = null
            if (resolve)
                resolve(questionDialog.answer)
        }
    }

    // --- the page -----------------------------------------------------------------------

    Rectangle {
        anchors.fill: parent
        color: "#F5F5F5"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header bar
        ToolBar {
            Layout.fillWidth: true
            Material.background: "white"
            Material.foreground: "#212121"
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 8
                spacing: 8
                IconTextButton {
                    objectName: "backButton"
                    flat: true
                    iconName: "back"
                    text: "Back to Settings"
                    onClicked: screen.requestClose()
                }
                Rectangle { width: 1; height: 24; color: "#E0E0E0" }
                Label {
                    objectName: "printerTitle"
                    text: screen.printerName
                    font.pixelSize: 16
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.fillWidth: true
                }
                Row {
                    objectName: "statusBadge"
                    spacing: 6
                    readonly property var look: ({
                        connected: ["Connected", "#8BC34A"],
                        disconnected: ["Disconnected", "#F44336"],
                        printing: ["Printing", "#4FC3F7"],
                        error: ["Error", "#F44336"]
                    })[screen.printerStatus] || ["Disconnected", "#F44336"]
                    Rectangle {
                        width: 10
                        height: 10
                        radius: 5
                        anchors.verticalCenter: parent.verticalCenter
                        color: parent.look[1]
                    }
                    Label {
                        objectName: "statusText"
                        text: parent.look[0]
                    }
                }
                IconButton {
                    objectName: "resetButton"
                    visible: screen._debugMode
                    iconName: "cloudDownload"
                    ToolTip.visible: hovered
                    ToolTip.text: "Reset to CDN Defaults (Debug)"
                    onClicked: screen._resetToCdnDefaults()
                }
            }
        }

        // Body
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "loadingIndicator"
                anchors.centerIn: parent
                visible: configEditor.isLoading
                running: visible
            }

            ColumnLayout {
                objectName: "loadError"
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 480)
                visible: !configEditor.isLoading && configEditor.errorMessage !== ""
                spacing: 12
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "warning"
                    size: 48
                    color: Material.color(Material.Red)
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Unable to Load Printer Configuration"
                    font.pixelSize: 18
                    font.bold: true
                }
                Label {
                    objectName: "loadErrorText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: configEditor.errorMessage
                }
                IconTextButton {
                    objectName: "retryButton"
                    Layout.alignment: Qt.AlignHCenter
                    iconName: "refresh"; text: "Retry"
                    onClicked: configEditor.load()
                }
            }

            Pane {
                id: card
                objectName: "configCard"
                visible: !configEditor.isLoading && configEditor.errorMessage === ""
                readonly property real windowWidth: screen.Window.width > 0 ? screen.Window.width : screen.width
                width: Math.min(parent.width - 16, windowWidth * 0.9166667)
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                anchors.margins: 8
                padding: 0
                Material.elevation: 2
                Material.background: "white"

                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0

                    // Main area
                    RowLayout {
                        id: mainArea
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        spacing: 0

                        SizeListPanel {
                            Layout.preferredWidth: Math.max(200, Math.min(320, mainArea.width * 0.3))
                            Layout.fillHeight: true
                            printerName: screen.printerName
                            sizes: configEditor.sizes
                            disabledKeys: configEditor.disabledKeys
                            selectedPageSize: configEditor.selectedPageSize
                            selectedMode: configEditor.selectedMode
                            modifiedSizeKeys: configEditor.modifiedSizeKeys
                            onSizeSelected: function (size, mode) { configEditor.selectSize(size.pageSize, mode) }
                            onSizeToggled: function (size, mode, enabled) { configEditor.toggleSize(size.pageSize, mode, enabled) }
                        }
                        Rectangle { width: 1; Layout.fillHeight: true; color: "#E0E0E0" }
                        Item {
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Label {
                                anchors.centerIn: parent
                                visible: configEditor.selectedPageSize === ""
                                text: "Select a size to configure"
                                color: "#616161"
                            }
                            // One panel for every size until the next load rebuilds it.
                            Loader {
                                id: configLoader
                                anchors.fill: parent
                                active: false
                                readonly property int generation: configEditor.loadGeneration
                                onGenerationChanged: { active = false; active = configEditor.errorMessage === "" }
                                visible: configEditor.selectedPageSize !== ""
                                sourceComponent: SizeConfigPanel {
                                    editor: configEditor
                                    printerName: screen.printerName
                                    size: configEditor.selectedSize
                                    mode: configEditor.selectedMode
                                    options: { configEditor.modifiedSizeKeys; return configEditor.optionsFor(configEditor.selectedPageSize, configEditor.selectedMode) }
                                    isDisabled: configEditor.disabledKeys.indexOf(configEditor.selectedPageSize + "/" + configEditor.selectedMode) >= 0
                                    marginDialog: marginEditorDialog
                                }
                            }
                        }
                    }

                    Rectangle { Layout.fillWidth: true; height: 1; color: "#E0E0E0" }

                    // Footer
                    Item {
                        id: footer
                        objectName: "footer"
                        Layout.fillWidth: true
                        implicitHeight: wide ? wideRow.implicitHeight + 16 : narrowColumn.implicitHeight + 16
                        // One row from 900 px, and only where it fits with the longest count
                        // it may show ("Save All" never leaves the card); else the column.
                        readonly property bool wide: width >= Math.max(900, wideWidth)
                        // The count keeps room for its longest text, so this stays put as it changes.
                        readonly property real wideWidth: wideRow.implicitWidth + 16
                        readonly property int n: configEditor.changeCount
                        TextMetrics {
                            id: longestCount
                            font: changeCountLabel.font
                            text: "\u25CF 999 unsaved changes"
                        }

                        // Laid out even while the column shows (only faded out and disabled), so
                        // that its width, which decides between the two, is always current.
                        RowLayout {
                            id: wideRow
                            opacity: footer.wide ? 1 : 0
                            enabled: footer.wide
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 8
                            IconTextButton { objectName: "importButton"; iconName: "download"; text: "Import"; onClicked: screen._importConfig() }
                            IconTextButton { objectName: "exportButton"; iconName: "upload"; text: "Export"; onClicked: screen._exportConfig() }
                            Rectangle { width: 1; height: 28; color: "#E0E0E0" }
                            Switch {
                                objectName: "rotateLandscapeSwitch"
                                text: "Auto-Rotate to Portrait"
                                checked: configEditor.rotateLandscape
                                onToggled: configEditor.rotateLandscape = checked
                                ToolTip.visible: hovered
                                ToolTip.text: "Auto-rotate landscape photos to portrait before printing.\nRequired for some printers (e.g., DNP QW410)."
                            }
                            Switch {
                                objectName: "rotatePortraitSwitch"
                                text: "Auto-Rotate to Landscape"
                                checked: configEditor.rotatePortrait
                                onToggled: configEditor.rotatePortrait = checked
                                ToolTip.visible: hovered
                                ToolTip.text: "Auto-rotate portrait photos to landscape before printing.\nRequired for some printers (e.g., DNP DS-RX1)."
                            }
                            Item { Layout.fillWidth: true }
                            Label {
                                id: changeCountLabel
                                objectName: "changeCount"
                                Layout.preferredWidth: longestCount.advanceWidth + 22
                                horizontalAlignment: Text.AlignRight
                                text: configEditor.hasUnsavedChanges
                                      ? "\u25CF " + footer.n + " unsaved change" + (footer.n === 1 ? "" : "s")
                                      : "No changes"
                                leftPadding: configEditor.hasUnsavedChanges ? 0 : 22
                                Icon {
                                    visible: !configEditor.hasUnsavedChanges
                                    name: "check"
                                    size: 18
                                    color: parent.color
                                    x: parent.width - parent.contentWidth - 22
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                color: configEditor.hasUnsavedChanges ? Theme.accent : "#616161"
                            }
                            Button {
                                objectName: "discardButton"
                                text: "Discard"
                                enabled: configEditor.hasUnsavedChanges
                                onClicked: configEditor.discardChanges()
                            }
                            Button {
                                objectName: "saveAllButton"
                                text: "Save All"
                                highlighted: true
                                enabled: configEditor.hasUnsavedChanges
                                onClicked: configEditor.saveChanges()
                            }
                        }

                        ColumnLayout {
                            id: narrowColumn
                            visible: !footer.wide
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 0
                            RowLayout {
                                Layout.fillWidth: true
                                IconTextButton { iconName: "download"; text: "Import"; onClicked: screen._importConfig() }
                                IconTextButton { iconName: "upload"; text: "Export"; onClicked: screen._exportConfig() }
                                Label {
                                    objectName: "narrowChangeCount"
                                    Layout.fillWidth: true
                                    horizontalAlignment: Text.AlignRight
                                    elide: Text.ElideRight
                                    text: configEditor.hasUnsavedChanges
                                          ? "\u25CF " + footer.n + " change" + (footer.n === 1 ? "" : "s") : ""
                                    color: Theme.accent
                                }
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                Label { text: "Auto-Rotate to Portrait"; Layout.fillWidth: true }
                                Switch {
                                    objectName: "narrowRotateLandscapeSwitch"
                                    checked: configEditor.rotateLandscape
                                    onToggled: configEditor.rotateLandscape = checked
                                }
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                Label { text: "Auto-Rotate to Landscape"; Layout.fillWidth: true }
                                Switch {
                                    checked: configEditor.rotatePortrait
                                    onToggled: configEditor.rotatePortrait = checked
                                }
                            }
                            RowLayout {
                                Layout.alignment: Qt.AlignRight
                                Button {
                                    objectName: "narrowDiscardButton"
                                    text: "Discard"
                                    enabled: configEditor.hasUnsavedChanges
                                    onClicked: configEditor.discardChanges()
                                }
                                Button {
                                    objectName: "narrowSaveAllButton"
                                    text: "Save All"
                                    highlighted: true
                                    enabled: configEditor.hasUnsavedChanges
                                    onClicked: configEditor.saveChanges()
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // A floating snack bar at the bottom of the page.
    Rectangle {
        id: snackBar
        objectName: "snackBar"
        property alias text: snackText.text
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(snackText.implicitWidth + 32, parent.width - 32)
        height: snackText.implicitHeight + 24
        radius: 4
        color: "#323232"
        z: 10
        Label {
            id: snackText
            objectName: "snackText"
            anchors.centerIn: parent
            color: "white"
        }
        Timer {
            id: snackTimer
            onTriggered: snackBar.visible = false
        }
    }
}
