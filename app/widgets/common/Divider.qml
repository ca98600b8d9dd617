import QtQuick

// A thin grey line across.
Rectangle {
    implicitHeight: Theme.dividerThickness
    implicitWidth: 1
    color: Theme.divider
}
