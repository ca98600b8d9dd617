import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The main window's tabbed layout: the shared top bar, one tab per item and the tab views.
// It shows the print controller's messages as snack bars while it exists, and asks for a
// printer once after its first frame when none is selected.
Page {
    id: layout
    objectName: "appLayout"

    required property Providers providers
    // One entry per tab, in tab order: { label, builder, fill } (builder: a Component; fill: the
    // page takes the view's height and scrolls itself, as a table with its own pages does).
    property var items: []
    readonly property QtObject printController: providers ? providers.printController : null
    property bool askedForPrinter: false

    header: PelloraAppBar { providers: layout.providers }

    Component { id: printerPrompt; PrinterSelectDialog {} }

    // The prompt; a printer's gear in it closes it for that printer's setup, and the prompt
    // comes back once the setup page has closed.
    function showPrinterSelectDialog() {
        return DialogHost.ask(printerPrompt, layout, { providers: layout.providers }).then(function (answer) {
            if (!answer || !answer.setupPrinter)
                return answer
            return Navigation.openPrinterSetup(layout.providers, answer.setupPrinter).then(function () {
                return layout.providers ? layout.showPrinterSelectDialog() : undefined
            })
        })
    }

    Component.onCompleted: {
        if (printController && !printController.selectedPrinter)
            firstFrame.start()
    }
    // After the first frame has been drawn.
    Timer {
        id: firstFrame
        interval: 0
        onTriggered: {
            if (layout.askedForPrinter)
                return
            layout.askedForPrinter = true
            layout.showPrinterSelectDialog()
        }
    }

    Connections {
        target: layout.printController
        ignoreUnknownSignals: true
        function onPrinterMessage(text, isError) { snackBar.show(text, isError, Notices.standardDuration) }
    }
    Connections {
        target: Notices
        function onSnackBarRequested(text, isError, duration) { snackBar.show(text, isError, duration) }
        function onSnackBarsCleared() { snackBar.clear() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            objectName: "tabs"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: layout.width
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            currentIndex: 0
            background: Item {}
            Repeater {
                model: layout.items
                TabButton {
                    text: modelData.label
                    width: implicitWidth + 32
                    font.weight: Font.Normal
                }
            }
        }

        StackLayout {
            id: views
            objectName: "tabViews"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            Repeater {
                model: layout.items
                ScrollView {
                    id: scroller
                    objectName: "tabView" + index
                    clip: true
                    contentWidth: availableWidth
                    ScrollBar.vertical.policy: modelData.fill === true ? ScrollBar.AlwaysOff : ScrollBar.AlwaysOn
                    Loader {
                        width: scroller.availableWidth
                        // A tab's page is built when the tab is first shown, so start-up builds one.
                        active: views.currentIndex === index || item !== null
                        sourceComponent: modelData.builder !== undefined ? modelData.builder : null
                        Binding on height {
                            when: modelData.fill === true
                            value: scroller.availableHeight
                        }
                        // Pages that link to another tab get the tab bar.
                        onLoaded: if (item.hasOwnProperty("tabBar")) item.tabBar = tabs
                    }
                }
            }
        }
    }

    SnackBar {
        id: snackBar
        parent: Overlay.overlay
    }
}
