import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// After how long downloaded photos are removed.
Pane {
    id: card
    property QtObject providers
    readonly property QtObject photos: providers ? providers.photoController : null

    Material.elevation: Theme.cardElevation
    Material.background: Theme.surface
    padding: 16

    RowLayout {
        width: parent.width
        spacing: 16
        Icon { name: "autoDelete"; size: 24 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { text: "Auto-Delete Photos"; font.weight: Font.DemiBold }
            Label {
                text: "Automatically remove downloaded photos after a set time to save disk space"
                color: Theme.grey
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
        ComboBox {
            objectName: "autoDeleteInterval"
            enabled: card.photos !== null
            flat: true
            readonly property var intervals: [
                { text: "Never", value: "never" },
                { text: "1 Day", value: "oneDay" },
                { text: "3 Days", value: "threeDays" },
                { text: "1 Week", value: "oneWeek" },
                { text: "1 Month", value: "oneMonth" }
            ]
            model: intervals
            textRole: "text"
            valueRole: "value"
            implicitContentWidthPolicy: ComboBox.WidestText
            currentIndex: {
                const value = card.photos ? card.photos.autoDeleteInterval : "oneWeek"
                return intervals.findIndex(function (i) { return i.value === value })
            }
            onActivated: if (card.photos && currentValue) card.photos.autoDeleteInterval = currentValue
        }
    }
}
