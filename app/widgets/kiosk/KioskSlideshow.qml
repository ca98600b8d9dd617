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
    // The last move's length and poses, for the tests.
    property int lastMoveDuration: 0
    property var lastMove: null

    clip: true

    // A move lasts a random whole number of milliseconds from the interval up to (not
    // including) 1.5 times it, rounded.
    function moveDuration() {
        const low = intervalSeconds * 1000
        const high = Math.round(1.5 * intervalSeconds) * 1000
        return high > low ? low + Math.floor(Math.random() * (high - low)) : low
    }

    // A pose of the enlarged picture: a zoom of at most 1.1 and an offset that never
    // uncovers an edge of the screen.
    function randomPose(w, h) {
        const scale = 1.04 + 0.06 * Math.random()
        return { scale: scale, x: (2 * Math.random() - 1) * (scale - 1) * w / 2,
                 y: (2 * Math.random() - 1) * (scale - 1) * h / 2 }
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
        // A photo starts already enlarged somewhere off centre, so its first move can pan.
        function showPhoto(photo, front) {
            picture.source = photo && photo.path ? "file://" + photo.path : ""
            const start = show.randomPose(layer.width, layer.height)
            picture.scale = start.scale
            picture.x = start.x
            picture.y = start.y
            layer.opacity = front ? 1 : 0
        }
        // One pan-and-zoom move from where the picture stands to a new pose. Scale and
        // offset follow the same curve and the bound is linear in both, so a move between
        // two poses that cover the screen covers it all the way.
        function startMove(duration) {
            const to = show.randomPose(layer.width, layer.height)
            zoom.from = picture.scale; zoom.to = to.scale; zoom.duration = duration
            panX.from = picture.x; panX.to = to.x; panX.duration = duration
            panY.from = picture.y; panY.to = to.y; panY.duration = duration
            show.lastMove = { fromScale: zoom.from, toScale: zoom.to, fromX: panX.from, toX: panX.to,
                              fromY: panY.from, toY: panY.to, width: layer.width, height: layer.height }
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
