pragma Singleton
import QtQuick

// Pages above the current screen, on the root view's stack (which sets `stack`).
QtObject {
    property var stack: null
    // Whether a guest screen (the kiosk) is up: the operator's toasts and snack bars stay
    // hidden while it is, so nothing of the operator's shows to a guest.
    property bool guestScreenShown: false

    // Pushes a page made from the component; answers it (null without a stack).
    function push(component, properties) {
        return stack ? stack.push(component, properties || {}) : null
    }
    function pop() {
        if (stack && stack.depth > 1)
            stack.pop()
    }
}
