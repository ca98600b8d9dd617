import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Debug Print Info": the print pipeline's size-matching report of one photo, which prints
// nothing. showDebugPrintInfo(photo) answers a Promise that fails with the report's error.
Dialog {
    id: dialog
    objectName: "debugPrintInfoDialog"

    property EventsController events: null
    property PrintController printer: null
    property var photoStore: null
    property var photo: ({})
    property var report: ({})
    property bool analyzing: false

    function showDebugPrintInfo(tile) {
        analyzing = true
        photo = tile
        report = ({})
        progress.open()
        return Promise.resolve(photoStore.getPhotoRecord(tile.file_id)).then(function(stored) {
            dialog.photo = stored || tile
            return Promise.resolve(events.getSizeOverrides(dialog.photo.eventcode))
        }).then(function(overrides) {
            return Promise.resolve(printer.getDebugPrintInfo(dialog.photo, overrides || {}))
        }).then(function(found) {
            progress.close()
            dialog.analyzing = false
            dialog.report = found || {}
            dialog.open()
        }, function(error) {
            progress.close()
            dialog.analyzing = false
            throw error
        })
    }

    function _text(v) { return v === undefined || v === null ? "N/A" : String(v) }
    readonly property var sections: {
        const r = report || {}
        const p = photo || {}
        const list = []
        list.push({ title: "Photo", rows: [["Dimensions", r.photo_width + "x" + r.photo_height + "px"],
                                           ["Aspect Ratio", _text(r.photo_aspect_ratio)],
                                           ["Orientation", _text(r.photo_orientation)],
                                           ["Is Strip", _text(r.is_strip)]] })
        const spoof = [["Source", _text(r.spoof_source)]]
        if (r.spoof_from !== undefined && r.spoof_from !== null) {
            spoof.push(["Original", _text(r.spoof_from)])
            spoof.push(["Spoofed To", _text(r.spoof_to)])
        }
        list.push({ title: "Size Spoofing", rows: spoof })
        if (p.last_print_timestamp === undefined || p.last_print_timestamp === null)
            list.push({ title: "Last Print Job", note: "Not yet printed", rows: [] })
        else
            list.push({ title: "Last Print Job", rows: [["Printed At", EventViewRules.formatPrintTimestamp(p.last_print_timestamp)],
                                                         ["Copies", _text(p.last_print_copies)],
                                                         ["Size", _text(p.last_print_size)],
                                                         ["Mode", _text(p.last_print_mode)]] })
        const printerRows = [["Name", _text(r.printer)]]
        if (r.dpi_x !== undefined && r.dpi_x !== null)
            printerRows.push(["DPI", r.dpi_x + "x" + r.dpi_y])
        printerRows.push(["Mode", _text(r.print_mode)])
        list.push({ title: "Printer", rows: printerRows })
        if (r.candidates)
            list.push({ title: "Candidates Tried", lines: r.candidates, rows: [] })
        if (r.matched_size !== undefined && r.matched_size !== null)
            list.push({ title: "Match Result", rows: [["Matched Size", _text(r.matched_size)], ["Size (mm)", _text(r.matched_size_mm)],
                                                       ["Size (px)", _text(r.matched_size_px)], ["Matched Candidate", _text(r.matched_candidate)],
                                                       ["Score", _text(r.match_score)], ["Will Rotate", _text(r.will_rotate)]] })
        if (r.available_sizes)
            list.push({ title: "Available Sizes", lines: r.available_sizes, rows: [], small: true })
        return list
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    title: "Debug Print Info"

    Dialog {
        id: progress
        objectName: "analyzingDialog"
        parent: dialog.parent
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        RowLayout {
            BusyIndicator { running: progress.visible }
            Label { text: "Analyzing print matching..." }
        }
    }

    contentItem: Flickable {
        implicitWidth: Math.min(460, (Overlay.overlay ? Overlay.overlay.width : 500) - 64)
        implicitHeight: Math.min(body.implicitHeight, (Overlay.overlay ? Overlay.overlay.height : 600) - 180)
        contentHeight: body.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: body
            width: parent.width
            spacing: 6
            Repeater {
                model: dialog.sections
                ColumnLayout {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    MenuSeparator { Layout.fillWidth: true; visible: index > 0 }
                    Label { text: modelData.title; font.bold: true; font.pixelSize: 14 }
                    Label { visible: !!modelData.note; text: modelData.note || ""; color: "#707070"; font.italic: true }
                    Repeater {
                        model: modelData.rows
                        RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            Label { text: modelData[0] + ":"; font.bold: true; Layout.preferredWidth: 120 }
                            Label { text: modelData[1]; Layout.fillWidth: true; wrapMode: Text.WrapAnywhere }
                        }
                    }
                    Repeater {
                        model: modelData.lines || []
                        Label { required property var modelData; text: "\u2022 " + modelData; font.pixelSize: 12; Layout.fillWidth: true; wrapMode: Text.Wrap }
                    }
                }
            }
            Label {
                visible: !!dialog.report && dialog.report.error !== undefined && dialog.report.error !== null
                text: "Error: " + (dialog.report ? dialog.report.error : "")
                color: "#C62828"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }
    }

    footer: DialogButtonBox { Button { text: "Close"; flat: true; onClicked: dialog.close() } }
}
