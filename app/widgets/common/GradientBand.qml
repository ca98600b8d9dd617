import QtQuick
import QtQuick.Shapes

// The diagonal primary-to-secondary gradient of the top bar and the login screen's band.
Shape {
    id: band
    ShapePath {
        strokeWidth: -1
        strokeColor: "transparent"
        fillGradient: LinearGradient {
            x1: 0; y1: 0
            x2: band.width; y2: band.height
            GradientStop { position: 0; color: Theme.primary }
            GradientStop { position: 1; color: Theme.secondary }
        }
        startX: 0; startY: 0
        PathLine { x: band.width; y: 0 }
        PathLine { x: band.width; y: band.height }
        PathLine { x: 0; y: band.height }
        PathLine { x: 0; y: 0 }
    }
}
