import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A card of the settings page: a header (icon, title and actions at the right end), a thin
// divider and the content, top to bottom.
Pane {
    id: card
    property string iconName
    property string title
    property bool titleBold: false
    default property alias content: body.data
    property alias actions: actionRow.data

    Material.elevation: Theme.cardElevation
    Material.background: Theme.surface
    padding: 0

    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Layout.minimumHeight: 52
            spacing: 12
            Icon { name: card.iconName; size: 22; color: Theme.surfaceText }
            Label {
                text: card.title
                font.pixelSize: 18
                font.weight: card.titleBold ? Font.DemiBold : Font.Normal
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            RowLayout { id: actionRow; spacing: 0 }
        }
        Divider { Layout.fillWidth: true }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 0
        }
    }
}
