import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// The kiosk's paged grid of photos (20 a page, 4 columns); a tap picks one.
Item {
    id: gallery
    objectName: "kioskGallery"

    property var photos: []
    property bool showBackButton: true
    signal photoSelected(var photo)
    signal back()

    readonly property int pageSize: 20
    property int _currentPage: 0
    readonly property int _totalPages: Math.max(1, Math.ceil(photos.length / pageSize))
    property var _pagePhotos: []

    // The kiosk hands over a new list at every reload: the page's tiles are kept (not made
    // and decoded again) while the page holds the same photos.
    function _updatePagePhotos() {
        const page = photos.slice(_currentPage * pageSize, Math.min(_currentPage * pageSize + pageSize, photos.length))
        if (JSON.stringify(page) !== JSON.stringify(_pagePhotos))
            _pagePhotos = page
    }

    // A reload that shrinks the list keeps the page inside it.
    onPhotosChanged: {
        const total = Math.max(1, Math.ceil(photos.length / pageSize))
        if (_currentPage >= total)
            _currentPage = total - 1
        _updatePagePhotos()
    }

    // A new page starts at its first row.
    on_CurrentPageChanged: {
        _updatePagePhotos()
        grid.positionViewAtBeginning()
    }
    Component.onCompleted: _updatePagePhotos()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            ToolButton {
                objectName: "galleryBack"
                visible: gallery.showBackButton
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 56
                implicitHeight: 56
                contentItem: Icon { name: "back"; size: 32; color: "white" }
                onClicked: gallery.back()
            }
            Label {
                anchors.centerIn: parent
                text: "Select a Photo"
                color: "white"
                font.pixelSize: 28
                font.weight: Font.DemiBold
            }
        }

        GridView {
            id: grid
            objectName: "galleryGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            // Rows that do not fit the window scroll, so every photo of the page is reachable.
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                id: scrollBar
                objectName: "galleryScrollBar"
                policy: grid.contentHeight > grid.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                width: 14
            }
            // A strip on the right is kept for the scroll bar.
            cellWidth: Math.floor((width - scrollBar.width) / 4)
            cellHeight: cellWidth
            model: gallery._pagePhotos
            delegate: Item {
                objectName: "galleryTile" + index
                width: grid.cellWidth
                height: grid.cellHeight
                required property var modelData
                required property int index

                Rectangle {
                    id: frame
                    anchors.fill: parent
                    anchors.margins: 6
                    radius: 8
                    color: Qt.rgba(1, 1, 1, 0.12)
                    clip: true
                    Image {
                        id: picture
                        anchors.fill: parent
                        source: modelData.path ? "file://" + modelData.path : ""
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                        sourceSize.width: 300
                        visible: status === Image.Ready
                    }
                    // Made only for a file that cannot be read.
                    Loader {
                        anchors.centerIn: parent
                        active: picture.status === Image.Error
                        sourceComponent: Icon {
                            name: "brokenImage"
                            size: 48
                            color: Qt.rgba(1, 1, 1, 0.24)
                        }
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: gallery.photoSelected(modelData)
                }
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            component PageButton: ToolButton {
                id: pageButton
                property string iconName
                implicitWidth: 56
                implicitHeight: 56
                contentItem: Icon { name: pageButton.iconName; size: 32; color: "white" }
                opacity: enabled ? 1 : 0.35
            }
            PageButton {
                objectName: "galleryFirst"; iconName: "firstPage"
                enabled: gallery._currentPage >= 1
                onClicked: gallery._currentPage = 0
            }
            PageButton {
                objectName: "galleryPrevious"; iconName: "chevronLeft"
                enabled: gallery._currentPage >= 1
                onClicked: gallery._currentPage -= 1
            }
            Label {
                objectName: "galleryPageText"
                text: (gallery._currentPage + 1) + " / " + gallery._totalPages
                color: "white"
                font.pixelSize: 20
            }
            Label {
                objectName: "galleryCount"
                text: "(" + gallery.photos.length + " photos)"
                color: Qt.rgba(1, 1, 1, 0.7)
                font.pixelSize: 18
            }
            PageButton {
                objectName: "galleryNext"; iconName: "chevronRight"
                enabled: gallery._currentPage < gallery._totalPages - 1
                onClicked: gallery._currentPage += 1
            }
            PageButton {
                objectName: "galleryLast"; iconName: "lastPage"
                enabled: gallery._currentPage < gallery._totalPages - 1
                onClicked: gallery._currentPage = gallery._totalPages - 1
            }
        }
    }
}
