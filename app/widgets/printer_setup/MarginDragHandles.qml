import QtQuick
import Halvex

// A layer over the print preview with one handle on each page-margin line, marked by a grip.
// Dragging a handle hands a new margin configuration to marginsDragged at every step; the
// owner passes it back in as `margins`. The paper rectangle comes from the same geometry
// the preview paints with, so the handles lie on its margin lines.
Item {
    id: dragLayer

    // { width, height } in millimetres
    property var printSize: ({})
    // The configuration in its QML form.
    property var margins: ({})
    // Every drag result (the owner's margin update).
    signal marginsDragged(var config)
    property bool linkLeftRight: true
    property bool linkTopBottom: true
    property real minMarginMm: 0
    property real maxMarginFraction: 0.25
    property real snapIncrementMm: 0.1

    // -1 for none, else PrintPreviewGeometry.Top / Bottom / Left / Right
    property int _activeEdge: -1
    property int _hoveredEdge: -1
    readonly property int activeEdge: _activeEdge
    readonly property int hoveredEdge: _hoveredEdge
    readonly property alias geometry: geometry

    PrintPreviewGeometry {
        id: geometry
        paperWidthMm: dragLayer.printSize.width || 0
        paperHeightMm: dragLayer.printSize.height || 0
        boxWidth: dragLayer.width
        boxHeight: dragLayer.height
        margins: dragLayer.margins
    }

    Repeater {
        model: [
            { edge: PrintPreviewGeometry.Top, name: "topHandle" },
            { edge: PrintPreviewGeometry.Bottom, name: "bottomHandle" },
            { edge: PrintPreviewGeometry.Left, name: "leftHandle" },
            { edge: PrintPreviewGeometry.Right, name: "rightHandle" }
        ]
        Rectangle {
            required property var modelData
            readonly property rect area: geometry[modelData.name]
            readonly property bool active: dragLayer._activeEdge === modelData.edge
            readonly property bool hovered: dragLayer._hoveredEdge === modelData.edge
            readonly property bool horizontal: modelData.edge === PrintPreviewGeometry.Top
                                               || modelData.edge === PrintPreviewGeometry.Bottom
            objectName: modelData.name
            x: area.x
            y: area.y
            width: area.width
            height: area.height
            visible: geometry.valid
            color: active ? Qt.rgba(0.13, 0.59, 0.95, 0.4) : hovered ? Qt.rgba(0.13, 0.59, 0.95, 0.2) : "transparent"
            border.width: active || hovered ? 2 : 0
            border.color: "#2196F3"
            // The grip shows at rest too, so the handle can be found on the paper's edge at
            // 0 margins; a white rim keeps it apart from the photo and the paper.
            Rectangle {
                objectName: parent.objectName + "Grip"
                anchors.centerIn: parent
                readonly property bool lit: parent.active || parent.hovered
                width: parent.horizontal ? (lit ? 40 : 32) : 8
                height: parent.horizontal ? 8 : (lit ? 40 : 32)
                radius: 4
                color: lit ? "#2196F3" : "#1565C0"
                border.width: 1.5
                border.color: "white"
            }
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        property point last

        readonly property int _cursorEdge: dragLayer._activeEdge >= 0 ? dragLayer._activeEdge : dragLayer._hoveredEdge
        cursorShape: _cursorEdge === PrintPreviewGeometry.Top || _cursorEdge === PrintPreviewGeometry.Bottom
                     ? Qt.SizeVerCursor
                     : _cursorEdge === PrintPreviewGeometry.Left || _cursorEdge === PrintPreviewGeometry.Right
                       ? Qt.SizeHorCursor : Qt.ArrowCursor

        onPressed: function (event) {
            dragLayer._activeEdge = geometry.hitTestEdge(event.x, event.y)
            last = Qt.point(event.x, event.y)
            // A press outside every handle goes on to what lies below.
            event.accepted = dragLayer._activeEdge >= 0
        }
        onPositionChanged: function (event) {
            if (dragLayer._activeEdge < 0) {
                const edge = geometry.hitTestEdge(event.x, event.y)
                // Leaving a handle clears the hovered one only if it is still that one.
                if (edge >= 0 || dragLayer._hoveredEdge >= 0)
                    dragLayer._hoveredEdge = edge
                return
            }
            const dx = event.x - last.x
            const dy = event.y - last.y
            last = Qt.point(event.x, event.y)
            dragLayer.marginsDragged(geometry.dragMargins(dragLayer._activeEdge, dx, dy, dragLayer.linkLeftRight,
                                                        dragLayer.linkTopBottom, dragLayer.minMarginMm,
                                                        dragLayer.maxMarginFraction, dragLayer.snapIncrementMm))
        }
        onReleased: dragLayer._activeEdge = -1
        onCanceled: dragLayer._activeEdge = -1
        onExited: if (dragLayer._activeEdge < 0) dragLayer._hoveredEdge = -1
    }
}
