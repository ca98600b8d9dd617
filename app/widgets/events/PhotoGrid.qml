import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The photo tiles of one page: square cards at most 300 pixels wide, as many per row as
// fit; thumbnails decode asynchronously near the tile size. It does not scroll itself: the
// page it scrolls in is its viewport, and a tile is made (between frames) once it comes
// within a screen of the viewport's visible part, then kept, so a page of large photos
// never stalls the window making every card at once.
Item {
    id: grid
    objectName: "photoGrid"

    property var photos: []
    // The page the grid scrolls in; without one every tile counts as shown.
    property Flickable viewport: null
    property var selected: []
    property bool debugMode: false
    signal toggled(var photo)
    signal printClicked(var photo)
    signal deleteClicked(var photo)
    signal infoClicked(var photo)
    signal debugClicked(var photo)

    readonly property int gap: 8
    readonly property int columns: Math.max(1, Math.ceil((width + gap) / (300 + gap)))
    readonly property real tile: Math.floor((width - (columns - 1) * gap) / columns)
    readonly property bool anySelected: selected.length > 0
    readonly property int toolHeight: 40

    implicitHeight: Math.ceil(photos.length / columns) * (tile + toolHeight + gap)

    // Where the grid sits in its viewport's content (it may be nested in layouts there).
    readonly property real _offsetInViewport: {
        let offset = 0
        for (let item = grid; viewport && item && item !== viewport.contentItem; item = item.parent)
            offset += item.y
        return offset
    }
    // The band of the grid, in its own coordinates, whose tiles are made: the visible part
    // of the viewport and one viewport height above and below it.
    readonly property real _nearTop: viewport ? viewport.contentY - _offsetInViewport - viewport.height : -Infinity
    readonly property real _nearBottom: viewport ? viewport.contentY - _offsetInViewport + 2 * viewport.height : Infinity

    Repeater {
        model: grid.photos
        delegate: Item {
            id: slot
            required property var modelData
            required property int index
            x: (index % grid.columns) * (grid.tile + grid.gap)
            y: Math.floor(index / grid.columns) * (grid.tile + grid.toolHeight + grid.gap)
            width: grid.tile
            height: grid.tile + grid.toolHeight

            readonly property bool near: y + height > grid._nearTop && y < grid._nearBottom
            property bool made: false
            onNearChanged: if (near) made = true
            Component.onCompleted: made = near

            Loader {
                anchors.fill: parent
                active: slot.made
                asynchronous: true
                sourceComponent: cardComponent
            }

            Component {
                id: cardComponent
                Pane {
                    id: card
                    readonly property var modelData: slot.modelData
                    objectName: "photoTile_" + modelData.file_id
                    readonly property bool isSelected: EventViewRules.isSelected(grid.selected, modelData)
                    padding: 0
                    // Material's elevation-1 shadow, pre-rendered (scripts/render-card-shadow) and
                    // shared by every tile: the style's own elevation effect renders two layers and
                    // four shaders per card, and a page of them held the window up for frames.
                    background: Item {
                        BorderImage {
                            anchors.fill: parent
                            anchors.margins: -8
                            source: "qrc:/assets/card-shadow.png"
                            border { left: 16; top: 16; right: 16; bottom: 16 }
                        }
                        Rectangle {
                            anchors.fill: parent
                            radius: 2
                            color: card.Material.backgroundColor
                        }
                    }

                    Rectangle {
                        id: imageBox
                        width: parent.width
                        height: grid.tile
                        // The dark translucent backdrop, already laid over the card: an opaque
                        // box hides what is under it from the renderer instead of blending it.
                        color: Qt.tint(card.Material.backgroundColor, "#CC202020")
                        Image {
                            objectName: "thumbnail"
                            anchors.fill: parent
                            source: card.modelData.path ? "file://" + card.modelData.path : ""
                            // Decoded 300 pixels wide whatever its shape (a height too would
                            // decode a landscape photo 400 wide).
                            sourceSize.width: 300
                            asynchronous: true
                            fillMode: Image.PreserveAspectFit
                        }
                        Label {
                            anchors.centerIn: parent
                            visible: !card.modelData.path
                            text: "No local file"
                            color: "#BDBDBD"
                        }
                        Rectangle {
                            anchors.fill: parent
                            color: Material.primary
                            opacity: card.isSelected ? 0.2 : 0
                        }
                        Rectangle {
                            anchors.fill: parent
                            color: "transparent"
                            border.width: card.isSelected ? 3 : 0
                            border.color: Material.primary
                        }
                        MouseArea {
                            objectName: "tileArea"
                            anchors.fill: parent
                            onClicked: grid.toggled(card.modelData)
                        }
                        CheckBox {
                            objectName: "tileCheck"
                            anchors.top: parent.top
                            anchors.left: parent.left
                            checked: card.isSelected
                            opacity: grid.anySelected ? 1 : 0
                            visible: opacity > 0
                            Behavior on opacity { NumberAnimation { duration: 250 } }
                            onClicked: grid.toggled(card.modelData)
                        }
                    }
                    RowLayout {
                        anchors.top: imageBox.bottom
                        width: parent.width
                        height: grid.toolHeight
                        spacing: 0
                        ToolButton { objectName: "tilePrint"; text: "PRINT"; font.pixelSize: 12; ToolTip.visible: hovered; ToolTip.text: "Print"; onClicked: grid.printClicked(card.modelData) }
                        IconButton { objectName: "tileDelete"; iconName: "delete"; ToolTip.visible: hovered; ToolTip.text: "Delete"; onClicked: grid.deleteClicked(card.modelData) }
                        ToolButton { objectName: "tileInfo"; visible: grid.debugMode; text: "i"; font.bold: true; ToolTip.visible: hovered; ToolTip.text: "View photo information"; onClicked: grid.infoClicked(card.modelData) }
                        IconButton { objectName: "tileDebug"; visible: grid.debugMode; iconName: "settings"; ToolTip.visible: hovered; ToolTip.text: "Debug print matching"; onClicked: grid.debugClicked(card.modelData) }
                        Item { Layout.fillWidth: true }
                        Icon {
                            objectName: "tileSource"
                            Layout.rightMargin: 10
                            readonly property string source: card.modelData.source
                            name: source === "cloud" ? "cloud" : (source === "vantalink" ? "phone" : "camera")
                            size: 18
                            color: "#616161"
                            HoverHandler { id: sourceHover }
                            ToolTip.visible: sourceHover.hovered
                            ToolTip.text: source === "cloud" ? "From Cloud" : (source === "vantalink" ? "From Device" : "From External")
                        }
                    }
                }
            }
        }
    }
}
