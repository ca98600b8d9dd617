import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The main window's tabbed layout: a tab bar with one tab per item and the tab views.
Item {
    id: layout

    required property Providers providers
    // One entry per tab: { label }, in tab order.
    property var items: []

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            objectName: "tabs"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            currentIndex: 0
            Repeater {
                model: layout.items
                TabButton {
                    text: modelData.label
                    width: implicitWidth
                    font.weight: Font.Normal
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            Repeater {
                model: layout.items
                ScrollView {
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                }
            }
        }
    }
}
