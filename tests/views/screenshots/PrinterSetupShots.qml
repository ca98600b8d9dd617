import QtQuick
import QtQuick.Controls.Material
import Halvex
import HalvexSetupTest

// The printer setup views with seeded data, one scene at a time, for screenshots.
ApplicationWindow {
    id: window
    visible: true
    title: "Halvex"
    Material.theme: Material.Light
    Material.primary: "#FF8800"
    Material.accent: "#E91E63"

    // "config", "config-narrow-margins", "margin-portrait", "margin-landscape", "margin-strip",
    // "margin-overflow", "margin-fallback", "pools", "pool-dialog"
    property string scene: "config"
    // Set once the scene has settled.
    property bool ready: false

    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: window.scene.startsWith("pool") ? poolsScene : configScene
    }

    Component {
        id: configScene
        PrinterConfigScreen {
            id: screen
            providers: Fixture.providers
            printerName: "halvex_photo"
            printerStatus: "connected"
            Connections {
                target: screen.editor
                function onLoadingChanged() {
                    if (screen.editor.isLoading)
                        return
                    if (window.scene === "config") {
                        screen.editor.toggleSize("Strip2x6", "strip", false)
                        screen.editor.selectSize("w288h432", "normal")
                        window.settle()
                        return
                    }
                    const shots = {
                        "margin-zero": ["w288h432", "normal", { topMm: 0.0, bottomMm: 0.0, leftMm: 0.0, rightMm: 0.0 }, false],
                        "margin-portrait": ["w288h432", "normal", { topMm: 3.0, bottomMm: 3.0, leftMm: 2.0, rightMm: 2.0 }, false],
                        "margin-landscape": ["w288h432", "normal", { scalePixels: 20, offsetXPixels: 15 }, true],
                        "margin-strip": ["Strip2x6", "strip", { topMm: 2.0, bottomMm: 2.0, bleedHorizontalMm: 2.0, bleedVerticalMm: 1.7 }, false],
                        "margin-overflow": ["w288h432", "normal", { leftMm: 60.0, rightMm: 60.0 }, false],
                        "margin-fallback": ["w288h432", "normal", { scalePixels: -20 }, false]
                    }
                    const shot = shots[window.scene]
                    let size = null
                    for (const s of screen.editor.sizes)
                        if (s.pageSize === shot[0]) size = s
                    if (shot[3]) // the same page turned: landscape
                        size = { displayName: "6x4", pageSize: size.pageSize, width: size.height, height: size.width }
                    marginDialog.show({ margins: shot[2], mode: shot[1], printSize: size, printer: { name: "halvex_photo" } })

                }
            }
            VisualMarginAdjustDialog {
                id: marginDialog
                onOpened: {
                    // At rest in "margin-zero": the handles as they are first found.
                    if (window.scene !== "margin-zero")
                        marginDialog.handles._hoveredEdge = PrintPreviewGeometry.Top
                    if (window.scene === "margin-fallback")
                        marginDialog.canvas.painter.failNextPaint = true
                    marginDialog._advancedExpanded = true
                    window.settle()
                }
            }
        }
    }

    Component {
        id: poolsScene
        Pane {
            Material.background: "#F5F5F5"
            PoolStatusWidget {
                id: card
                providers: Fixture.providers
                width: Math.min(parent.width, 720)
                anchors.horizontalCenter: parent.horizontalCenter
                expanded: true
                Component.onCompleted: {
                    if (window.scene === "pool-dialog") {
                        Qt.callLater(function () {
                            const pool = card.pools.length > 0 ? card.pools[0] : null
                            card._editPool(pool)
                        })
                    }
                    window.settle()
                }
            }
        }
    }

    function settle() {
        settleTimer.restart()
    }
    Timer {
        id: settleTimer
        interval: 1200
        onTriggered: window.ready = true
    }
}
