import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// Page buttons of a paged list, with the per-page choice at the right. The owner keeps the
// page and page size and answers moved(page, perPage) by loading that page.
Pane {
    id: bar
    objectName: "paginationBar"

    property int total: 0
    property int page: 0
    property int perPage: 10
    signal moved(int page, int perPage)

    readonly property int pageCount: EventViewRules.pageCount(total, perPage)

    Material.elevation: 1
    padding: 8
    implicitHeight: Math.max(controls.implicitHeight, items.implicitHeight) + 2 * padding

    RowLayout {
        id: controls
        anchors.centerIn: parent
        spacing: 4

        IconButton {
            objectName: "previousPage"
            iconName: "chevronLeft"
            iconSize: 22
            enabled: bar.page >= 1
            onClicked: bar.moved(bar.page - 1, bar.perPage)
        }
        Repeater {
            model: EventViewRules.compactPages(bar.page, bar.pageCount)
            delegate: Loader {
                required property var modelData
                sourceComponent: modelData === null || modelData === undefined ? gap : pageButton
                Component {
                    id: gap
                    Label { text: "\u2026"; verticalAlignment: Text.AlignVCenter; height: 36 }
                }
                Component {
                    id: pageButton
                    RoundButton {
                        objectName: "pageButton" + (modelData + 1)
                        readonly property bool current: modelData === bar.page
                        implicitWidth: 36
                        implicitHeight: 36
                        text: modelData + 1
                        flat: !current
                        highlighted: current
                        Material.elevation: current ? 2 : 0
                        onClicked: bar.moved(modelData, bar.perPage)
                    }
                }
            }
        }
        IconButton {
            objectName: "nextPage"
            iconName: "chevronRight"
            iconSize: 22
            enabled: bar.page < bar.pageCount - 1
            onClicked: bar.moved(bar.page + 1, bar.perPage)
        }
    }

    RowLayout {
        id: items
        anchors.right: parent.right
        anchors.rightMargin: parent.width * 0.025
        anchors.verticalCenter: parent.verticalCenter
        visible: bar.width > controls.implicitWidth + 2 * implicitWidth
        Label { text: "Items" }
        ComboBox {
            objectName: "perPage"
            implicitWidth: 90
            model: EventViewRules.perPageChoices
            currentIndex: Math.max(0, EventViewRules.perPageChoices.indexOf(bar.perPage))
            onActivated: function(index) {
                const value = EventViewRules.perPageChoices[index]
                bar.moved(EventViewRules.pageAfterPerPageChange(bar.total, bar.page, value), value)
            }
        }
    }
}
