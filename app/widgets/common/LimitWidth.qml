import QtQuick

// Centres its one child and limits the child's width: to the window's width times value
// (kind Scale) or to value logical pixels (kind Pixels). A narrower space wins.
Item {
    id: limit

    enum LimitKind { Scale, Pixels }

    property real value: 1
    property int kind: LimitWidth.Scale
    default property Item child

    readonly property real windowWidth: Window.window ? Window.window.width : width
    readonly property real limitWidth: kind === LimitWidth.Scale ? windowWidth * value : value
    readonly property real childWidth: Math.min(width, limitWidth)

    implicitHeight: child ? child.implicitHeight : 0

    onChildChanged: if (child) child.parent = limit
    Binding { target: limit.child; property: "width"; value: limit.childWidth; when: limit.child !== null }
    Binding { target: limit.child; property: "x"; value: (limit.width - limit.childWidth) / 2; when: limit.child !== null }
    Binding {
        target: limit.child; property: "y"; when: limit.child !== null
        value: Math.max(0, (limit.height - limit.child.height) / 2)
    }
}
