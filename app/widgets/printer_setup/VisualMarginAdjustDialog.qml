import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The margin adjustment dialog: a live preview with drag handles, the pixel controls, the
// "Advanced (mm)" section and three calibration prints. It stores nothing; show() answers
// the edited configuration on "Apply" and null otherwise:
//
//     VisualMarginAdjustDialog { id: marginDialog }
//     marginDialog.show({ margins, mode: "normal", printSize, printer, dpi: [300, 300] })
//         .then(function (result) { if (result) ... })
Dialog {
    id: dialog
    objectName: "marginDialog"

    // { name } of the printer whose resolution is read and that prints the charts, or null.
    property var printer: null
    // { displayName, pageSize, width, height }
    property var printSize: ({ displayName: "", width: 0, height: 0 })
    property string mode: "normal"
    // The configuration started from, in its QML form.
    property var initialMargins: ({})
    property bool isDefaultsMode: false

    property bool _showStripPreview: false
    property bool _showSafeZone: true
    property bool _advancedExpanded: false
    property var _resolve: null
    property bool _applied: false

    readonly property alias editor: editor
    readonly property alias handles: handles
    readonly property alias canvas: previewCanvas

    // Opens the dialog; answers a promise of the edited configuration or null.
    function show(args) {
        printer = args.printer || null
        printSize = args.printSize
        mode = args.mode || "normal"
        initialMargins = args.margins || ({})
        isDefaultsMode = !!args.isDefaultsMode
        _showStripPreview = mode === "strip"
        _showSafeZone = true
        _advancedExpanded = false
        _applied = false
        editor.linkLeftRight = true
        editor.linkTopBottom = true
        editor.linkBleed = true
        editor.margins = initialMargins
        return new Promise(function (resolve) {
            dialog._resolve = resolve
            if (args.dpi) {
                editor.dpiX = args.dpi[0]
                editor.dpiY = args.dpi[1]
                dialog.open()
            } else {
                // The printer's resolution, or 300 x 300 without one.
                editor.resolveDpi()
            }
        })
    }

    function _finish(result) {
        const resolve = _resolve
        _resolve = null
        if (resolve)
            resolve(result)
    }

    MarginAdjustEditor {
        id: editor
        printerName: dialog.printer ? dialog.printer.name : ""
        printSize: dialog.printSize
        mode: dialog.mode
        onDpiResolved: if (dialog._resolve) dialog.open()
    }

    readonly property real _windowWidth: Overlay.overlay ? Overlay.overlay.width : 1280
    readonly property real _windowHeight: Overlay.overlay ? Overlay.overlay.height : 800

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 16
    topPadding: 8
    title: isDefaultsMode ? "Adjust Print Area" : "Adjust Print Area - " + (printSize.displayName || "")

    // The content box: 0.85 of the window clamped to [650, 950] x [550, 800], and never
    // more than the window leaves around the title and the buttons.
    width: Math.min(Math.max(0.85 * _windowWidth, 650), 950) + leftPadding + rightPadding > _windowWidth - 16
           ? _windowWidth - 16 : Math.min(Math.max(0.85 * _windowWidth, 650), 950) + leftPadding + rightPadding
    height: Math.min(Math.min(Math.max(0.85 * _windowHeight, 550), 800) + 150, _windowHeight - 16)

    onAccepted: {
        _applied = true
        // Nothing edited: the very configuration it was opened with.
        _finish(editor.edited ? editor.margins : dialog.initialMargins)
    }
    onClosed: {
        if (!_applied)
            _finish(null)
    }

    footer: Pane {
        padding: 12
        topPadding: 4
        RowLayout {
            anchors.fill: parent
            Button {
                objectName: "resetAllButton"
                text: "Reset All"
                flat: true
                onClicked: editor.resetAll()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                flat: true
                onClicked: dialog.reject()
            }
            Button {
                objectName: "applyButton"
                text: "Apply"
                highlighted: true
                onClicked: dialog.accept()
            }
        }
    }

    // One row: minus, the field, plus, and an optional pixel read-out.
    component NumberRow: RowLayout {
        id: row
        property string label
        property string field
        // "pixels", "margin" or "signed"
        property string kind: "signed"
        property bool showPixels: false
        property bool stepEnabled: true
        spacing: 4
        Layout.fillWidth: true

        Label {
            text: row.label
            Layout.preferredWidth: 74
            elide: Text.ElideRight
        }
        IconButton {
            objectName: row.field + "Minus"
            iconName: "remove"
            enabled: row.stepEnabled
            implicitWidth: 32
            onClicked: editor.step(row.field, -1)
        }
        TextField {
            objectName: row.field + "Field"
            Layout.fillWidth: true
            Layout.minimumWidth: 48
            horizontalAlignment: TextInput.AlignHCenter
            selectByMouse: true
            text: editor.texts[row.field]
            validator: RegularExpressionValidator {
                regularExpression: row.kind === "pixels" ? /[-0-9]*/ : row.kind === "margin" ? /[0-9.]*/ : /[-0-9.]*/
            }
            onTextEdited: editor.textEdited(row.field, text)
            onAccepted: editor.textSubmitted(row.field, text)
        }
        ToolButton {
            objectName: row.field + "Plus"
            text: "+"
            enabled: row.stepEnabled
            implicitWidth: 32
            onClicked: editor.step(row.field, 1)
        }
        Label {
            visible: row.showPixels
            objectName: row.field + "Pixels"
            text: {
                // Follows the configuration and the resolution.
                editor.margins; editor.dpiX; editor.dpiY
                return editor.printedReadout(row.field)
            }
            color: "#616161"
            font.pixelSize: 11
            Layout.preferredWidth: 64
            // Clear of the scroll bar's track.
            Layout.rightMargin: 6
            horizontalAlignment: Text.AlignRight
        }
    }

    contentItem: RowLayout {
        spacing: 16

        // The preview section takes what the controls leave.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 6

            Rectangle {
                objectName: "previewBox"
                Layout.fillWidth: true
                Layout.fillHeight: true
                color: "#FAFAFA"
                border.color: "#E0E0E0"
                radius: 4
                clip: true

                Label {
                    anchors.centerIn: parent
                    visible: !(previewArea.width > 0 && previewArea.height > 0)
                    text: "Preview unavailable"
                    color: "#707070"
                }
                Item {
                    id: previewArea
                    anchors.fill: parent
                    anchors.margins: 1
                    visible: width > 0 && height > 0
                    PrintPreviewCanvas {
                        id: previewCanvas
                        objectName: "previewCanvas"
                        anchors.fill: parent
                        printSize: dialog.printSize
                        margins: editor.margins
                        dpi: [editor.dpiX, editor.dpiY]
                        showStripPreview: dialog._showStripPreview
                        showSafeZone: dialog._showSafeZone
                    }
                    MarginDragHandles {
                        id: handles
                        objectName: "marginHandles"
                        anchors.fill: parent
                        // The compatibility view is not to scale: no handles on it.
                        visible: !previewCanvas.useFallback
                        printSize: dialog.printSize
                        margins: editor.margins
                        linkLeftRight: editor.linkLeftRight
                        linkTopBottom: editor.linkTopBottom
                        minMarginMm: 0
                        maxMarginFraction: 0.25
                        snapIncrementMm: 0.1
                        onMarginsDragged: function (config) { editor.updateMargins(config) }
                    }
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    text: "Preview:"
                    height: normalToggle.height
                    verticalAlignment: Text.AlignVCenter
                }
                Row {
                    Button {
                        id: normalToggle
                        objectName: "previewNormal"
                        text: "Normal"
                        checkable: true
                        checked: !dialog._showStripPreview
                        flat: !checked
                        Material.background: checked ? Theme.accent : "transparent"
                        Material.foreground: checked ? Theme.accentText : Theme.surfaceText
                        onClicked: dialog._showStripPreview = false
                    }
                    Button {
                        objectName: "previewStrip"
                        text: "Strip"
                        checkable: true
                        checked: dialog._showStripPreview
                        flat: !checked
                        Material.background: checked ? Theme.accent : "transparent"
                        Material.foreground: checked ? Theme.accentText : Theme.surfaceText
                        onClicked: dialog._showStripPreview = true
                    }
                }
                FilterChip {
                    objectName: "safeZoneChip"
                    text: "Safe Zone"
                    checked: dialog._showSafeZone
                    // On the Normal/Strip buttons' line.
                    height: normalToggle.height
                    topInset: Math.max(0, (height - 32) / 2)
                    bottomInset: topInset
                    onClicked: dialog._showSafeZone = checked
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: "#E0E0E0" }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    text: "Test Print:"
                    height: 40
                    verticalAlignment: Text.AlignVCenter
                }
                Repeater {
                    model: [[1200, 1800], [1240, 1844], [1280, 1920]]
                    Button {
                        required property var modelData
                        objectName: "calibration" + modelData[0]
                        text: modelData[0] + "x" + modelData[1]
                        enabled: dialog.printer !== null && !editor.isPrintingCalibration
                        onClicked: editor.printCalibration(modelData[0], modelData[1])
                    }
                }
            }
            RowLayout {
                visible: editor.calibrationStatus !== ""
                spacing: 6
                BusyIndicator {
                    visible: editor.isPrintingCalibration
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                }
                Label {
                    objectName: "calibrationStatus"
                    text: editor.calibrationStatus
                }
            }
        }

        // The controls scroll inside the height the dialog leaves them; the scroll bar has
        // its own strip beside the rows.
        Flickable {
            id: controls
            objectName: "marginControls"
            // Wide enough for a margin row's least width beside the scroll bar.
            Layout.preferredWidth: 300
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: controlsColumn.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            ScrollBar.vertical: ScrollBar {
                objectName: "marginControlsScrollBar"
                policy: controls.contentHeight > controls.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            ColumnLayout {
                id: controlsColumn
                width: controls.width - 16
                spacing: 4

                Label {
                    text: "Adjust Print Area (pixels)"
                    font.bold: true
                }
                Label {
                    text: "Scale: zoom in/out. X/Y: shift position."
                    color: "#616161"
                    font.pixelSize: 12
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                NumberRow { label: "Scale"; field: "scalePixels"; kind: "pixels" }
                NumberRow { label: "X"; field: "offsetXPixels"; kind: "pixels" }
                NumberRow { label: "Y"; field: "offsetYPixels"; kind: "pixels" }
                Button {
                    objectName: "centerButton"
                    text: "Center"
                    onClicked: editor.center()
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: "#E0E0E0" }

                ItemDelegate {
                    objectName: "advancedHeader"
                    Layout.fillWidth: true
                    text: "Advanced (mm)"
                    font.bold: true
                    leftPadding: 40
                    Icon {
                        name: dialog._advancedExpanded ? "expandMore" : "chevronRight"
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    onClicked: dialog._advancedExpanded = !dialog._advancedExpanded
                }
                ColumnLayout {
                    objectName: "advancedSection"
                    visible: dialog._advancedExpanded
                    Layout.fillWidth: true
                    spacing: 4

                    Label { text: "Margins"; font.bold: true }
                    NumberRow { label: "Top"; field: "topMm"; kind: "margin"; showPixels: true }
                    NumberRow { label: "Bottom"; field: "bottomMm"; kind: "margin"; showPixels: true }
                    NumberRow { label: "Left"; field: "leftMm"; kind: "margin"; showPixels: true }
                    NumberRow { label: "Right"; field: "rightMm"; kind: "margin"; showPixels: true }
                    RowLayout {
                        CheckBox {
                            objectName: "linkLeftRight"
                            text: "Link L/R"
                            checked: editor.linkLeftRight
                            onToggled: editor.linkLeftRight = checked
                        }
                        CheckBox {
                            objectName: "linkTopBottom"
                            text: "Link T/B"
                            checked: editor.linkTopBottom
                            onToggled: editor.linkTopBottom = checked
                        }
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: "#E0E0E0" }
                    Label { text: "Image Bleed"; font.bold: true }
                    NumberRow { label: "Horizontal"; field: "bleedHorizontalMm" }
                    NumberRow { label: "Vertical"; field: "bleedVerticalMm" }
                    RowLayout {
                        CheckBox {
                            objectName: "linkBleed"
                            text: "Link H/V"
                            checked: editor.linkBleed
                            onToggled: editor.linkBleed = checked
                        }
                        Button {
                            objectName: "bleedDnp"
                            text: "DNP"
                            flat: true
                            onClicked: editor.bleedPreset("DNP")
                        }
                        Button {
                            objectName: "bleedOff"
                            text: "Off"
                            flat: true
                            onClicked: editor.bleedPreset("Off")
                        }
                    }
                    ColumnLayout {
                        objectName: "positionOffset"
                        visible: editor.showPositionOffset
                        Layout.fillWidth: true
                        Label { text: "Position Offset"; font.bold: true }
                        NumberRow { label: "X"; field: "offsetXMm"; stepEnabled: editor.maxOffset !== 0 }
                        NumberRow { label: "Y"; field: "offsetYMm"; stepEnabled: editor.maxOffset !== 0 }
                    }
                }
            }
        }
    }
}
