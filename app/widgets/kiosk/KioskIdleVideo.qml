import QtQuick
import Halvex
import Halvex.Items

// What the idle kiosk shows: the operator's video in an endless loop, scaled to fit on
// black, or the logo faintly on black without a video or when the file does not play.
// The player exists only while this view does, so the video starts from its beginning
// each time the kiosk falls idle.
Rectangle {
    id: idle
    objectName: "kioskIdleVideo"
    color: "black"

    property string videoPath: ""
    readonly property bool showsLogo: logo.visible
    readonly property var player: video.item

    Loader {
        id: video
        anchors.fill: parent
        active: idle.videoPath.length > 0
        sourceComponent: MpvVideo {
            objectName: "kioskVideoPlayer"
            source: idle.videoPath
        }
    }

    Image {
        id: logo
        objectName: "kioskLogo"
        anchors.centerIn: parent
        source: "qrc:/assets/pellora-white-logo.png"
        opacity: 0.15
        visible: !video.item || video.item.failed
    }
}
