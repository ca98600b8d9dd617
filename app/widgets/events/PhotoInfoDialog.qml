import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Photo Info": the stored facts of one photo (debug mode).
Dialog {
    id: dialog
    objectName: "photoInfoDialog"

    property var photo: ({})

    function showPhotoInfo(record) { photo = record; open() }

    function _date(micros) {
        const ms = micros >= 1 ? micros / 1000 : Date.now()
        const d = new Date(ms)
        return Qt.formatDate(d, "MMM d, yyyy") + " " + Qt.formatTime(d, "h:mm AP")
    }
    readonly property var rows: {
        const p = photo || {}
        const list = [
            ["Dimensions", p.width >= 1 && p.height >= 1 ? p.width + " x " + p.height + " px" : "Unknown"],
            ["Copies", String(p.copies)],
            ["Received", _date(p.timestamp || 0)],
            ["Type", p.image_type ? p.image_type : "photo"],
            ["Source", p.source === "cloud" ? "Cloud" : (p.source === "vantalink" ? "Device" : "External")]
        ]
        if (p.strip)
            list.push(["Strip", "Yes"])
        list.push(["File ID", p.file_id || ""])
        return list
    }
    readonly property bool hasReprint: !!photo && photo.last_reprint_timestamp !== undefined && photo.last_reprint_timestamp !== null

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // Set, not left implicit: a titled dialog's implicit width and its title's width loop.
    width: contentItem.implicitWidth + leftPadding + rightPadding
    title: "Photo Info"

    component InfoRow: RowLayout {
        property string label
        property string value
        Layout.fillWidth: true
        Label { text: label + ":"; font.bold: true; Layout.preferredWidth: 120 }
        Label { text: value; Layout.fillWidth: true; Layout.preferredWidth: 200; elide: Text.ElideMiddle }
    }

    contentItem: ColumnLayout {
        implicitWidth: Math.min(420, (Overlay.overlay ? Overlay.overlay.width : 460) - 64)
        Repeater {
            model: dialog.rows
            InfoRow { required property var modelData; label: modelData[0]; value: modelData[1] }
        }
        MenuSeparator { Layout.fillWidth: true; visible: dialog.hasReprint }
        InfoRow { visible: dialog.hasReprint; label: "Last Reprinted"; value: dialog.hasReprint ? dialog._date(dialog.photo.last_reprint_timestamp) : "" }
        InfoRow { visible: dialog.hasReprint; label: "Reprint Copies"; value: dialog.hasReprint ? String(dialog.photo.last_reprint_copies || 1) : "" }
    }

    footer: DialogButtonBox { Button { text: "Close"; flat: true; onClicked: dialog.close() } }
}
