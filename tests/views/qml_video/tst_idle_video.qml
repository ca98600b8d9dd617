import QtQuick
import QtTest
import Halvex
import HalvexTest

Item {
    id: root
    width: 640
    height: 480

TestCase {
    id: testCase
    name: "IdleVideo"
    when: windowShown

    Component { id: idleComponent; KioskIdleVideo { width: 640; height: 480 } }

    function test_clipPlaysAndLoops() {
        const idle = createTemporaryObject(idleComponent, root, { videoPath: Clips.clip })
        tryVerify(function() { return idle.player !== null })
        tryVerify(function() { return idle.player.framesRendered > 10 }, 15000, "frames arrive")
        verify(!idle.showsLogo)
        // The clip lasts 2 s; the one-file playlist starts it again.
        tryVerify(function() { return idle.player.starts >= 2 }, 15000, "the loop restarts")
        verify(!idle.player.failed)
    }

    // The picture stands the right way up: the clip's red top half is drawn at the top.
    function test_pictureIsUpright() {
        const idle = createTemporaryObject(idleComponent, root, { videoPath: Clips.redOverBlue })
        tryVerify(function() { return idle.player !== null && idle.player.framesRendered > 0 }, 30000, "frames arrive")
        let image = null
        tryVerify(function() {
            image = grabImage(idle)
            return image.red(320, 120) > 180 && image.blue(320, 360) > 180
        }, 10000, "red above blue")
        verify(image.blue(320, 120) < 80, "no blue at the top")
        verify(image.red(320, 360) < 80, "no red at the bottom")
    }

    function test_unplayableFileShowsTheLogo() {
        const idle = createTemporaryObject(idleComponent, root, { videoPath: Clips.broken })
        tryVerify(function() { return idle.player !== null && idle.player.failed }, 15000)
        verify(idle.showsLogo)
    }

    function test_missingFileShowsTheLogo() {
        const idle = createTemporaryObject(idleComponent, root, { videoPath: "/nonexistent/idle.mp4" })
        tryVerify(function() { return idle.showsLogo })
    }

    function test_switchingAndClearingTheVideo() {
        const idle = createTemporaryObject(idleComponent, root, { videoPath: Clips.broken })
        tryVerify(function() { return idle.showsLogo }, 15000)
        idle.videoPath = Clips.clip
        tryVerify(function() { return idle.player && !idle.player.failed && idle.player.framesRendered > 5 }, 15000)
        idle.videoPath = ""
        verify(idle.player === null)
        verify(idle.showsLogo)
    }

    function test_noVideoShowsTheLogo() {
        const idle = createTemporaryObject(idleComponent, root)
        verify(idle.showsLogo)
        compare(findChild(idle, "kioskLogo").opacity, 0.15)
    }
}
}
