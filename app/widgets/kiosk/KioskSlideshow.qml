import QtQuick

// The kiosk's attract view: the photos one after another, each slowly zooming and panning,
// cross-fading into the next, under faint drifting light dots. A tap anywhere is `tapped`.
Item {
    id: show
    objectName: "kioskSlideshow"

    property var photos: []
    property int intervalSeconds: 5
    signal tapped()

    // Which photo shows, and which of the two layers holds it.
    property int _index: 0
    property int _shownCount: -1
    property bool _frontIsA: true
    // The last move's length, for the tests.
    property int lastMoveDuration: 0

    clip: true

    // A move lasts a random whole number of milliseconds from the interval up to (not
    // including) 1.5 times it, rounded.
    function moveDuration() {
        const low = intervalSeconds * 1000
        const high = Math.round(1.5 * intervalSeconds) * 1000
        return high > low ? low + Math.floor(Math.random() * (high - low)) : low
    }

    function _start() {
        _index = 0
        _frontIsA = true
        layerA.showPhoto(photos.length ? photos[0] : null, true)
        layerB.opacity = 0
        layerB.source = ""
        _move()
    }

    function _move() {
        if (!photos.length)
            return
        const duration = moveDuration()
        lastMoveDuration = duration;
        (_frontIsA ? layerA : layerB).startMove(duration)
        moveTimer.interval = duration
        moveTimer.restart()
    }

    function _next() {
        if (photos.length < 2) {
            _move()  // one photo keeps moving without fades
            return
        }
        _index = (_index + 1) % photos.length
        const incoming = _frontIsA ? layerB : layerA
        const outgoing = _frontIsA ? layerA : layerB
        incoming.showPhoto(photos[_index], false)
        incoming.z = 1
        outgoing.z = 0
        fadeIn.target = incoming
        fadeIn.restart()
        _frontIsA = !_frontIsA
        _move()
    }

    // The show's identity is the number of photos: a new count starts it again.
    onPhotosChanged: {
        if (photos.length !== _shownCount) {
            _shownCount = photos.length
            _start()
        }
    }
    Component.onCompleted: { _shownCount = photos.length; _start() }

    Timer { id: moveTimer; repeat: false; onTriggered: show._next() }
    OpacityAnimator { id: fadeIn; from: 0; to: 1; duration: 1200 }

    component KenBurnsLayer: Item {
        id: layer
        property alias source: picture.source
        Rectangle { anchors.fill: parent; color: "black" }
        Image {
            id: picture
            width: layer.width
            height: layer.height
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            sourceSize.width: Math.max(1, layer.width)
            sourceSize.height: Math.max(1, layer.height)
            transformOrigin: Item.Center
        }
        function showPhoto(photo, front) {
            picture.source = photo && photo.path ? "file://" + photo.path : ""
            picture.scale = 1
            picture.x = 0
            picture.y = 0
            layer.opacity = front ? 1 : 0
        }
        // One pan-and-zoom move: the zoom stays at most 1.1 and the pan never shows an edge.
        function startMove(duration) {
            const toScale = 1.0 + 0.1 * Math.random()
            const maxX = (toScale - 1) * layer.width / 2
            const maxY = (toScale - 1) * layer.height / 2
            const fromScale = picture.scale
            const limitX = (Math.min(fromScale, toScale) - 1) * layer.width / 2
            const limitY = (Math.min(fromScale, toScale) - 1) * layer.height / 2
            zoom.from = fromScale; zoom.to = toScale; zoom.duration = duration
            panX.from = Math.max(-limitX, Math.min(limitX, picture.x)); panX.to = (2 * Math.random() - 1) * Math.min(maxX, limitX)
            panY.from = Math.max(-limitY, Math.min(limitY, picture.y)); panY.to = (2 * Math.random() - 1) * Math.min(maxY, limitY)
            panX.duration = duration; panY.duration = duration
            move.restart()
        }
        ParallelAnimation {
            id: move
            ScaleAnimator { id: zoom; target: picture; easing.type: Easing.InOutSine }
            XAnimator { id: panX; target: picture; easing.type: Easing.InOutSine }
            YAnimator { id: panY; target: picture; easing.type: Easing.InOutSine }
        }
    }

    KenBurnsLayer { id: layerA; width: show.width; height: show.height; visible: show.photos.length > 0 }
    KenBurnsLayer { id: layerB; width: show.width; height: show.height; visible: show.photos.length > 0; opacity: 0 }

    // The drifting light dots; they ignore touches and keep moving across rebuilds.
    Item {
        id: bokeh
        anchors.fill: parent
        z: 2
        visible: show.photos.length > 0
        property var particles: []

        function create() {
            const list = []
            for (let i = 0; i < 20; ++i) {
                const u1 = Math.random(), u2 = Math.random(), u3 = Math.random(), u4 = Math.random()
                const speed = 0.1 + 0.3 * u3
                const angle = 2 * Math.PI * u4
                list.push({ radius: 2 + 10 * u1, opacity: 0.05 + 0.2 * u2,
                            vx: speed * Math.cos(angle), vy: speed * Math.sin(angle),
                            x: Math.random() * Math.max(1, width), y: Math.random() * Math.max(1, height) })
            }
            particles = list
        }
        Component.onCompleted: create()

        Repeater {
            id: dots
            model: bokeh.particles.length
            Rectangle {
                required property int index
                readonly property var p: bokeh.particles[index]
                width: 2 * p.radius
                height: width
                radius: p.radius
                color: "white"
                opacity: p.opacity
                x: p.x - p.radius
                y: p.y - p.radius
            }
        }

        FrameAnimation {
            running: bokeh.visible
            onTriggered: {
                const w = Math.max(1, bokeh.width), h = Math.max(1, bokeh.height)
                for (let i = 0; i < bokeh.particles.length; ++i) {
                    const p = bokeh.particles[i]
                    p.x += p.vx * frameTime
                    p.y += p.vy * frameTime
                    if (p.x < 0) p.x += w; else if (p.x > w) p.x -= w
                    if (p.y < 0) p.y += h; else if (p.y > h) p.y -= h
                    const dot = dots.itemAt(i)
                    if (dot) { dot.x = p.x - p.radius; dot.y = p.y - p.radius }
                }
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        z: 3
        enabled: show.photos.length > 0
        onClicked: show.tapped()
    }
}
