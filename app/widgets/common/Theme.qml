pragma Singleton
import QtQuick

// The application's colours and the few measures the views share.
QtObject {
    readonly property color primary: "#FF8800"
    // Text and symbols on a primary fill (white on this orange would read at 2.4:1).
    readonly property color primaryText: "#1C1B1F"
    // The colour of controls and filled buttons on light surfaces, and the text on it: at
    // least 4.5:1 against white and against the text on it.
    readonly property color accent: "#B34700"
    readonly property color accentText: "white"
    readonly property color secondary: "#E91E63"
    readonly property color secondaryText: "white"
    readonly property color error: "#D32F2F"
    readonly property color errorText: "white"
    readonly property color surface: "white"
    readonly property color surfaceText: "#1C1B1F"
    readonly property color divider: "#707070"
    readonly property real dividerThickness: 0.5
    readonly property color grey: "#616161"
    readonly property color lightGrey: "#9E9E9E"
    readonly property color faintGrey: "#F5F5F5"
    readonly property color green: "#2E7D32"
    // Deep orange that reads at 5.6:1 on white (the lighter #E65100 only at 3.8:1).
    readonly property color darkOrange: "#BF360C"
    readonly property color amber: "#FFB300"
    readonly property color blue: "#1976D2"
    readonly property color purple: "#7B1FA2"
    readonly property int cardElevation: 2
    readonly property int themeAnimation: 200
}
