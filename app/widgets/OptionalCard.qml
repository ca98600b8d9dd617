import QtQuick
import QtQuick.Layouts

// A settings card whose view file may not be part of this build yet: shown when it loads,
// nothing otherwise.
Loader {
    id: card
    property url source
    property QtObject providers
    property int trailingSpace: 0

    readonly property var component: {
        const c = Qt.createComponent(source)
        return c.status === Component.Ready ? c : null
    }
    active: component !== null
    visible: active
    sourceComponent: component
    Layout.fillWidth: true
    Layout.leftMargin: 16
    Layout.rightMargin: 16
    Layout.bottomMargin: active ? trailingSpace : 0
    onLoaded: item.providers = Qt.binding(function () { return card.providers })
}
