import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The right-hand panel of the printer configuration screen: the driver options of one size
// and mode as dropdowns and the print adjustments through the margin editor. It writes no
// store; every change goes into the screen's edit buffer.
Item {
    id: panel
    objectName: "sizeConfigPanel"

    // The screen's edit buffer (PrinterConfigEditor).
    required property var editor
    property string printerName
    // { displayName, pageSize, width, height }
    property var size: ({})
    property string mode: "normal"
    // The option map of the size and mode as the buffer holds it.
    property var options: ({})
    property bool isDisabled: false
    // The margin editor it opens (VisualMarginAdjustDialog).
    property var marginDialog: null

    property bool printSettingsExpanded: false
    readonly property alias cupsOptions: cupsOptions

    // Read once for the life of the panel, whichever size it shows.
    PrinterOptionsResource {
        id: cupsOptions
        printerName: panel.printerName
        Component.onCompleted: load()
    }

    function _openVisualMarginDialog() {
        const margins = editor.marginsFor(size.pageSize, mode)
        if (margins === undefined || !marginDialog)
            return
        const pageSize = size.pageSize
        const forMode = mode
        marginDialog.show({ margins: margins, mode: forMode, printSize: size, printer: { name: printerName },
                            isDefaultsMode: false }).then(function (result) {
            if (result)
                panel.editor.applyMargins(pageSize, forMode, result)
        })
    }

    component OptionDropdown: ColumnLayout {
        id: dropdown
        required property var option
        spacing: 2
        Layout.preferredWidth: 180
        Label {
            text: dropdown.option.label
            font.pixelSize: 12
            color: "#616161"
            elide: Text.ElideRight
            Layout.maximumWidth: 180
        }
        ComboBox {
            objectName: "option_" + dropdown.option.property
            Layout.preferredWidth: 180
            model: dropdown.option.values
            currentIndex: {
                panel.options
                return dropdown.option.values.indexOf(panel.editor.shownChoice(panel.size.pageSize, panel.mode,
                    dropdown.option.property, dropdown.option.values, dropdown.option.defaultValue))
            }
            onActivated: function (index) {
                panel.editor.setOption(panel.size.pageSize, panel.mode, dropdown.option.property,
                                       dropdown.option.values[index])
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            spacing: 12
            Label {
                objectName: "sizeTitle"
                text: panel.size.displayName || ""
                font.family: "monospace"
                font.pixelSize: 20
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Rectangle {
                radius: 4
                color: "#EEEEEE"
                implicitWidth: chipText.implicitWidth + 16
                implicitHeight: chipText.implicitHeight + 6
                Label {
                    id: chipText
                    anchors.centerIn: parent
                    text: panel.mode === "strip" ? "STRIP" : "NORMAL"
                    font.pixelSize: 12
                    font.bold: true
                }
            }
        }

        Rectangle {
            objectName: "disabledNotice"
            visible: panel.isDisabled
            Layout.fillWidth: true
            implicitHeight: noticeRow.implicitHeight + 16
            radius: 6
            color: "#FDECEA"
            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.margins: 8
                Icon { name: "info"; color: Material.color(Material.Red) }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "This size is disabled. Enable it to configure settings."
                    color: Material.color(Material.Red, Material.Shade800)
                }
            }
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth
            opacity: panel.isDisabled ? 0.5 : 1
            enabled: !panel.isDisabled

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 12

                // Quick settings
                BusyIndicator {
                    visible: cupsOptions.state === "loading"
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                }
                Rectangle {
                    objectName: "optionsFailed"
                    visible: cupsOptions.state === "failed"
                    Layout.fillWidth: true
                    implicitHeight: failedRow.implicitHeight + 16
                    radius: 6
                    color: "#FDECEA"
                    RowLayout {
                        id: failedRow
                        anchors.fill: parent
                        anchors.margins: 8
                        Icon { name: "warning"; color: Material.color(Material.Red) }
                        Label {
                            text: "Could not load printer options"
                            color: Material.color(Material.Red, Material.Shade800)
                        }
                    }
                }
                Rectangle {
                    objectName: "quickSettings"
                    visible: cupsOptions.state === "ready" && cupsOptions.quickOptions.length > 0
                    Layout.fillWidth: true
                    implicitHeight: quickFlow.implicitHeight + 24
                    radius: 8
                    color: Qt.rgba(Material.primaryColor.r, Material.primaryColor.g, Material.primaryColor.b, 0.08)
                    Flow {
                        id: quickFlow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 16
                        Repeater {
                            model: cupsOptions.state === "ready" ? cupsOptions.quickOptions : []
                            OptionDropdown { required property var modelData; option: modelData }
                        }
                    }
                }

                // Print Settings
                Frame {
                    objectName: "printSettings"
                    visible: cupsOptions.state === "ready" && cupsOptions.printSettings.length > 0
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        ItemDelegate {
                            objectName: "printSettingsHeader"
                            Layout.fillWidth: true
                            contentItem: RowLayout {
                                Label {
                                    text: "Print Settings"
                                    font.bold: true
                                    Layout.fillWidth: true
                                }
                                Icon {
                                    name: "expandMore"
                                    rotation: panel.printSettingsExpanded ? 0 : -90
                                    Behavior on rotation { NumberAnimation { duration: 200 } }
                                }
                            }
                            onClicked: panel.printSettingsExpanded = !panel.printSettingsExpanded
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 16
                            visible: opacity > 0
                            opacity: panel.printSettingsExpanded ? 1 : 0
                            Behavior on opacity { NumberAnimation { duration: 200 } }
                            Repeater {
                                model: panel.printSettingsExpanded ? cupsOptions.printSettings : []
                                OptionDropdown { required property var modelData; option: modelData }
                            }
                        }
                    }
                }

                // Margins
                Frame {
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 6
                        Label { text: "Margins"; font.bold: true }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: "Configure margins and image positioning using the visual editor."
                            color: "#616161"
                        }
                        IconTextButton {
                            objectName: "openVisualEditor"
                            iconName: "settings"; text: "Open Visual Editor"
                            onClicked: panel._openVisualMarginDialog()
                        }
                    }
                }
            }
        }
    }
}
