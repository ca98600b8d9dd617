import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Halvex

// "Clear Application Data?": "Yes" wipes everything and closes the application while the
// dialog stays up; a sign-out that fails stops the wipe and is shown here.
Dialog {
    id: dialog
    objectName: "wipeDialog"
    property QtObject providers
    property string failure: ""
    signal answered(var value)

    title: "Clear Application Data?"
    modal: true
    closePolicy: wipe.running ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, Overlay.overlay.width - 48)

    DataWipe {
        id: wipe
        onFailed: (error) => dialog.failure = error
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        Label {
            text: "The application will close and all data will be deleted and CANNOT be recovered."
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "wipeFailure"
            visible: dialog.failure !== ""
            text: dialog.failure
            color: Theme.error
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        ProgressBar { visible: wipe.running; indeterminate: true; Layout.fillWidth: true }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "noButton"
            text: "No"
            flat: true
            enabled: !wipe.running
            onClicked: dialog.answered(false)
        }
        Button {
            objectName: "yesButton"
            text: "Yes"
            // The destructive answer is a solid red button, never mistaken for "No".
            Material.background: Theme.error
            Material.foreground: Theme.errorText
            enabled: !wipe.running
            onClicked: {
                dialog.failure = ""
                const p = dialog.providers
                wipe.wipe(p ? p.pelloraApiController : null, p ? p.database : null, p ? String(p.directory) : "")
            }
        }
    }
}
