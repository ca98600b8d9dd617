import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex
import Halvex.Items

// One page of a print size to scale with the adjustments of a margin configuration. It fills
// the box its parent gives it; a failed paint switches it to the compatibility view for the
// rest of its life.
Item {
    id: canvas

    // { displayName, pageSize, width, height } (millimetres)
    property var printSize: ({})
    // The margin configuration in its QML form ({ topMm: 2.0, scalePixels: 5, ... }).
    property var margins: ({})
    // [horizontal, vertical] dots per inch
    property var dpi: [300, 300]
    property bool showStripPreview: false
    property bool showSafeZone: true

    readonly property bool isReady: _isReady
    readonly property bool useFallback: _useFallback
    property bool _isReady: false
    property bool _useFallback: false
    property int _renderCheckCount: 0

    // The painter, for tests (null while another state shows).
    readonly property alias painter: painterLoader.item

    function _scheduleRenderCheck() {
        renderCheck.restart()
    }

    Component.onCompleted: Qt.callLater(function () {
        canvas._isReady = true
        canvas._scheduleRenderCheck()
    })

    // A few late repaints after the first frame, for drivers that show the first one blank.
    Timer {
        id: renderCheck
        interval: 100
        onTriggered: {
            if (canvas._renderCheckCount < 3) {
                canvas._renderCheckCount += 1
                if (painterLoader.item)
                    painterLoader.item.update()
                canvas._scheduleRenderCheck()
            }
        }
    }

    Column {
        anchors.centerIn: parent
        visible: !(canvas.width > 0 && canvas.height > 0)
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Preview unavailable"
            color: "#707070"
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "(Invalid dimensions)"
            color: "#707070"
        }
    }

    Icon {
        anchors.centerIn: parent
        visible: canvas.width > 0 && canvas.height > 0 && (canvas.width < 50 || canvas.height < 50)
        name: "image"
        color: "#707070"
    }

    readonly property bool _roomy: canvas.width >= 50 && canvas.height >= 50

    Column {
        objectName: "previewLoading"
        anchors.centerIn: parent
        visible: canvas._roomy && !canvas._isReady
        spacing: 8
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 24
            height: 24
            running: parent.visible
        }
        Label {
            text: "Loading preview..."
            color: "#707070"
        }
    }

    Loader {
        id: painterLoader
        anchors.fill: parent
        active: canvas._roomy && canvas._isReady && !canvas._useFallback
        sourceComponent: PrintPreviewPainter {
            objectName: "previewPainter"
            paperWidthMm: canvas.printSize.width || 0
            paperHeightMm: canvas.printSize.height || 0
            margins: canvas.margins
            dpiX: canvas.dpi[0]
            dpiY: canvas.dpi[1]
            showStripPreview: canvas.showStripPreview
            showSafeZone: canvas.showSafeZone
            onPaintFailed: {
                if (!canvas._useFallback)
                    Qt.callLater(function () { canvas._useFallback = true })
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: canvas._roomy && canvas._isReady && canvas._useFallback
        sourceComponent: fallbackComponent
    }

    // The compatibility view: ordinary boxes instead of painting.
    Component {
        id: fallbackComponent
        ColumnLayout {
            id: fallback
            objectName: "fallbackPreview"
            spacing: 8
            readonly property int k: canvas.margins.scalePixels || 0
            readonly property int ox: canvas.margins.offsetXPixels || 0
            readonly property int oy: canvas.margins.offsetYPixels || 0
            readonly property real fraction: k >= 0 ? 0.9 + 0.002 * k : 0.9 * (1 + 0.01 * k)

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Rectangle {
                    id: fallbackPaper
                    readonly property real aspect: (canvas.printSize.width || 1) / (canvas.printSize.height || 1)
                    height: Math.min(parent.height, parent.width / aspect)
                    width: height * aspect
                    anchors.centerIn: parent
                    color: "#EEEEEE"
                    border.color: "#707070"
                    border.width: 2
                    radius: 4
                    Label {
                        x: 8
                        y: 8
                        text: "Paper: " + (canvas.printSize.displayName || "")
                        font.pixelSize: 11
                    }
                    Rectangle {
                        width: parent.width * Math.max(0, fallback.fraction)
                        height: parent.height * Math.max(0, fallback.fraction)
                        anchors.centerIn: parent
                        anchors.horizontalCenterOffset: -0.5 * fallback.ox
                        anchors.verticalCenterOffset: -0.5 * fallback.oy
                        color: "#707070"
                        border.color: "#616161"
                        border.width: 2
                        Label {
                            anchors.centerIn: parent
                            text: "PHOTO"
                            color: "white"
                            font.bold: true
                        }
                    }
                    Rectangle {
                        visible: canvas.showStripPreview
                        width: parent.width
                        height: 2
                        anchors.verticalCenter: parent.verticalCenter
                        color: "#E53935"
                        opacity: 0.7
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: settingsColumn.implicitHeight + 12
                color: "#E3F2FD"
                radius: 4
                Column {
                    id: settingsColumn
                    anchors.centerIn: parent
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Current Settings"
                        font.bold: true
                    }
                    Label {
                        text: "Scale: " + fallback.k + " px  |  X: " + fallback.ox
                              + " px  |  Y: " + fallback.oy + " px"
                        font.family: "monospace"
                    }
                }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: noteRow.implicitWidth + 12
                implicitHeight: noteRow.implicitHeight + 6
                color: "#FFF8E1"
                radius: 4
                Row {
                    id: noteRow
                    anchors.centerIn: parent
                    spacing: 4
                    Rectangle {
                        width: 14; height: 14; radius: 7
                        anchors.verticalCenter: parent.verticalCenter
                        color: "#FF8F00"
                        Label { anchors.centerIn: parent; text: "i"; color: "white"; font.bold: true; font.pixelSize: 10 }
                    }
                    Label {
                        text: "Simplified preview (compatibility mode)"
                        color: "#FF8F00"
                        font.pixelSize: 11
                    }
                }
            }
        }
    }
}
