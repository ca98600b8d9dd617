import QtQuick
import QtTest
import Halvex
import HalvexTest

// A long page of photos makes its tiles as they scroll near, not all at once.
Item {
    id: root
    width: 1280
    height: 800

    Flickable {
        id: page
        anchors.fill: parent
        contentHeight: grid.implicitHeight
        PhotoGrid {
            id: grid
            width: page.width
            viewport: page
        }
    }

    TestCase {
        name: "PhotoGridTiles"
        when: windowShown

        function tile(i) { return TestRig.find(grid, "photoTile_P" + i) }

        function test_tilesAreMadeAsTheyScrollNear() {
            const photos = []
            for (let i = 0; i < 50; ++i)
                photos.push({ id: "P" + i, file_id: "P" + i, path: "", source: "cloud" })
            grid.photos = photos
            tryVerify(function() { return tile(0) !== null }, 20000, "the first tile is made")
            // Rows are 5 tiles here; the view and a screen below it cover the first rows only.
            compare(grid.columns, 5)
            wait(500)
            verify(tile(49) === null, "a tile three screens down is not made yet")

            page.contentY = page.contentHeight - page.height
            tryVerify(function() { return tile(49) !== null }, 20000, "the last tile is made once scrolled near")
            verify(tile(0) !== null, "tiles already made are kept")
            compare(tile(49).width, grid.tile)
            compare(tile(49).modelData.file_id, "P49")
        }
    }
}
